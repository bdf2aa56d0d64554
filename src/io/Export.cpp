#include "io/Export.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <vector>
#include <stdexcept>

#include "core/Files.h"
#include "core/UserFiles.h"
#include "core/Leftovers.h"
#include "core/Stream.h"
#include "core/ShownNames.h"
#include "magick/ConvertCommand.h"
#include "io/WritableFormats.h"
#include "picture/Picture.h"
#include "picture/PngImage.h"

namespace fs = std::filesystem;

namespace pixvane {

namespace {

// A folder of the program's own for the library's output, removed with
// what is left in it. Nothing is written beside the user's file before the
// output is complete; then each file is copied into place whole (a full
// disk is told as such, and the old file is kept).
class TStaging {
public:
    explicit TStaging(const std::string& destination) {
        std::string pattern = PrivateFolder() + "export-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw CannotCreateFile(destination, errno);
        path_ = pattern + "/";
    }
    ~TStaging() { RemoveFolderQuietly(path_); }
    TStaging(const TStaging&) = delete;
    TStaging& operator=(const TStaging&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Puts a complete copy of `from` in the place of the user's file `to`.
void CopyIntoPlace(const std::string& from, const std::string& to, const TBeforeMove& beforeMove = {}) {
    WriteFileAtomically(to, [&from](TStream& out) {
        TFileStream in(from, TFileStream::Mode::OpenRead);
        std::vector<char> buffer(1 << 20);
        for (std::uint64_t left = in.Remaining(); left > 0;) {
            const std::size_t n = std::size_t(std::min<std::uint64_t>(left, buffer.size()));
            in.ReadBuffer(buffer.data(), n);
            out.WriteBuffer(buffer.data(), n);
            left -= n;
        }
    }, beforeMove);
}

// The library writes a web page's image map into the current folder, by
// the page's name alone: while it writes one, the staging folder is current.
class TCurrentFolder {
public:
    explicit TCurrentFolder(const std::string& folder) {
        previous_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (previous_ < 0 || ::chdir(folder.c_str()) != 0) {
            const int error = errno;
            if (previous_ >= 0) ::close(previous_);
            throw std::runtime_error(std::string("Cannot enter a folder of the program's: ") + std::strerror(error));
        }
    }
    ~TCurrentFolder() {
        [[maybe_unused]] const int ignored = ::fchdir(previous_);
        ::close(previous_);
    }
    TCurrentFolder(const TCurrentFolder&) = delete;
    TCurrentFolder& operator=(const TCurrentFolder&) = delete;

private:
    int previous_ = -1;
};

// An exclusive lock on a folder while it lives (none for an empty name, or
// a folder that cannot be opened).
class TFolderLock {
public:
    explicit TFolderLock(const std::string& folder) {
        if (folder.empty()) return;
        fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~TFolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    TFolderLock(const TFolderLock&) = delete;
    TFolderLock& operator=(const TFolderLock&) = delete;

private:
    int fd_ = -1;
};

// The side files this user's exports placed, each by its identity then
// (device, inode, size, time of its last change): a file that still has
// such an identity is that export's, unchanged since, and the next export
// to the same destination may replace it. The newest few hundred are kept,
// in the user's state folder; where there is none, nothing is known.
class TExportLedger {
public:
    TExportLedger() {
        const char* state = std::getenv("XDG_STATE_HOME");
        const char* home = std::getenv("HOME");
        std::string folder = state && state[0] == '/' ? state : home && home[0] == '/' ? std::string(home) + "/.local/state" : "";
        if (folder.empty()) return;
        folder += "/pixvane";
        // Made as the freedesktop base folders are: the user's alone.
        for (std::size_t at = 1; at != std::string::npos;) {
            at = folder.find('/', at + 1);
            ::mkdir(folder.substr(0, at).c_str(), 0700);
        }
        fd_ = ::open((folder + "/exports").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        struct stat info {};
        if (fd_ >= 0 && (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())) {
            ::close(fd_);
            fd_ = -1;
        }
        if (fd_ < 0) return;
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
        char buffer[65536];
        std::string text;
        for (ssize_t n; text.size() < (1u << 20) && (n = ::read(fd_, buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines_.push_back(text.substr(start, end - start));
    }
    ~TExportLedger() {
        if (fd_ >= 0) ::close(fd_);
    }
    TExportLedger(const TExportLedger&) = delete;
    TExportLedger& operator=(const TExportLedger&) = delete;

    // Whether the file at `path` (lstat as `info`) is an earlier export's.
    bool Placed(const struct stat& info) const {
        return fd_ >= 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
               std::find(lines_.begin(), lines_.end(), Identity(info)) != lines_.end();
    }
    // Remembers the files now at these paths.
    void Remember(const std::vector<std::string>& paths) {
        if (fd_ < 0) return;
        for (const std::string& path : paths) {
            struct stat info {};
            if (::lstat(path.c_str(), &info) == 0) lines_.push_back(Identity(info));
        }
        const std::size_t first = lines_.size() > MaxLines ? lines_.size() - MaxLines : 0;
        std::string text;
        for (std::size_t i = first; i < lines_.size(); ++i) text += lines_[i] + "\n";
        if (::pwrite(fd_, text.data(), text.size(), 0) == ssize_t(text.size()) && ::ftruncate(fd_, off_t(text.size())) != 0) {
            // A ledger left longer only remembers more.
        }
    }

private:
    static constexpr std::size_t MaxLines = 512;
    static std::string Identity(const struct stat& info) {
        return std::to_string(info.st_dev) + " " + std::to_string(info.st_ino) + " " + std::to_string(info.st_size) +
               " " + std::to_string(info.st_ctim.tv_sec) + "." + std::to_string(info.st_ctim.tv_nsec);
    }
    int fd_ = -1;
    std::vector<std::string> lines_;
};

bool IsHtml(const fs::path& file) {
    const std::string ext = file.extension().string();
    return ext == ".html" || ext == ".htm" || ext == ".shtml" || ext == ".HTML" || ext == ".HTM";
}

}  // namespace

void ExportPicture(IMagickImage& magick, const std::string& input, const std::string& destination) {
    const std::string name = fs::path(destination).filename().string();
    if (name.empty() || name == "." || name == "..") throw CannotCreateFile(destination, EISDIR);
    RequireWritableFormat(name);
    RequireWorkingWriter(name);
    RequireWritable(destination);
    // The library's icon writer refuses a larger picture with a word about
    // its resource limits; the cause is the format's.
    std::string ext = fs::path(name).extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".ico" || ext == ".cur") {
        const auto size = PngHeaderSize(FileHead(input, 24));
        if (size && (size->first > 256 || size->second > 256))
            throw std::runtime_error("Cannot export to \"" + destination + "\": an .ICO image is at most 256 x 256 "
                                     "pixels, and the picture is " + std::to_string(size->first) + " x " +
                                     std::to_string(size->second));
    }
    const fs::path realFolder = fs::path(WriteTarget(destination)).parent_path();
    const TStaging staging(destination);
    // Files written beside the picture go beside the file that is written:
    // a link's target, not the link.
    const std::string folder = realFolder.empty() ? "" : realFolder.string() + "/";
    const std::string staged = fs::absolute(staging.Path() + name).string();
    {
        // Files of the staging folder are named as where they are going.
        const TShownAs shown({{staged, destination}, {fs::absolute(staging.Path()).string(), folder, true}});
        const std::string from = fs::absolute(input).string();
        if (IsHtml(name)) {
            const TCurrentFolder inStaging(staging.Path());
            magick.Convert({from, staged});
        } else {
            magick.Convert({from, staged});
        }
    }
    std::error_code error;
    if (!fs::exists(staged, error)) throw std::runtime_error("ImageMagick wrote no file \"" + destination + "\"");
    std::vector<fs::path> written;
    for (const auto& entry : fs::directory_iterator(staging.Path(), error)) written.push_back(entry.path());
    // Two exports into one folder at once would mix their side files: one
    // at a time there, from the check to the last move.
    const TFolderLock folderLock(written.size() > 1 ? (folder.empty() ? "." : folder) : "");
    // The destination is the one file an export replaces, with the side
    // files an earlier export placed, unchanged since: a file of the name
    // of another file it writes is refused before anything is moved.
    std::optional<TExportLedger> ledger;
    if (written.size() > 1) ledger.emplace();
    std::vector<std::string> earlier;
    for (const fs::path& file : written) {
        if (file.filename() == name) continue;
        struct stat there {};
        const std::string to = folder + file.filename().string();
        if (::lstat(to.c_str(), &there) != 0) continue;
        if (!ledger->Placed(there))
            throw std::runtime_error("Cannot export to \"" + destination + "\": it also writes \"" + to +
                                     "\", and a file of that name is there already");
        earlier.push_back(to);
    }
    std::string shownFolder = fs::absolute(folder.empty() ? "." : folder).lexically_normal().string();
    if (shownFolder.back() != '/') shownFolder += '/';
    for (const fs::path& file : written) {
        // A web page names its picture and map by where they were written.
        if (IsHtml(file)) {
            const std::vector<std::uint8_t> bytes = ReadWholeFile(file.string());
            const std::string text =
                ReplaceAll(std::string(bytes.begin(), bytes.end()), fs::absolute(staging.Path()).string(), shownFolder);
            WriteWholeFile(file.string(), std::vector<std::uint8_t>(text.begin(), text.end()));
        }
    }
    // The moves end whole: a signal waits for them; after a kill the next
    // run removes the side files of an export that did not end, and a
    // failure here removes them at once.
    const TSignalsDeferred signalsWait;
    TSideFiles side;
    std::vector<std::string> placed;
    try {
        for (const std::string& file : earlier) side.MoveAside(file);
        for (const fs::path& file : written) {
            if (file.filename() == name) continue;
            placed.push_back(folder + file.filename().string());
            CopyIntoPlace(file.string(), placed.back(),
                          [&side](const std::string& to, const std::string& from) { side.Add(to, from); });
        }
        CopyIntoPlace(staged, destination,
                      [&side](const std::string& to, const std::string& from) { side.Destination(to, from); });
    } catch (...) {
        for (const std::string& file : placed) RemoveFileQuietly(file);
        side.PutBack();
        throw;
    }
    side.Stand();
    if (ledger) ledger->Remember(placed);
}

}  // namespace pixvane
