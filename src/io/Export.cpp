#include "io/Export.h"


#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <vector>
#include <stdexcept>

#include "platform/Exports.h"
#include "platform/Files.h"
#include "platform/UserFiles.h"
#include "platform/Leftovers.h"
#include "core/Stream.h"
#include "platform/FileStream.h"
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
        path_ = MakeUniqueFolder(PrivateFolder() + "export-");
        if (path_.empty()) throw CannotCreateFile(destination, errno);
        path_ += "/";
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

bool IsHtml(const fs::path& file) {
    const std::string ext = NameOf(file.extension());
    return ext == ".html" || ext == ".htm" || ext == ".shtml" || ext == ".HTML" || ext == ".HTM";
}

}  // namespace

void ExportPicture(IMagickImage& magick, const std::string& input, const std::string& destination) {
    const std::string name = NameOf(PathOf(destination).filename());
    if (name.empty() || name == "." || name == "..") throw CannotCreateFile(destination, EISDIR);
    RequireWritableFormat(name);
    RequireWorkingWriter(name);
    RequireWritable(destination);
    // The library's icon writer refuses a larger picture with a word about
    // its resource limits; the cause is the format's.
    std::string ext = NameOf(PathOf(name).extension());
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".ico" || ext == ".cur") {
        const auto size = PngHeaderSize(FileHead(input, 24));
        if (size && (size->first > 256 || size->second > 256))
            throw std::runtime_error("Cannot export to \"" + destination + "\": an .ICO image is at most 256 x 256 "
                                     "pixels, and the picture is " + std::to_string(size->first) + " x " +
                                     std::to_string(size->second));
    }
    const fs::path realFolder = PathOf(WriteTarget(destination)).parent_path();
    const TStaging staging(destination);
    // Files written beside the picture go beside the file that is written:
    // a link's target, not the link.
    const std::string folder = realFolder.empty() ? "" : NameOf(realFolder) + "/";
    const std::string staged = NameOf(fs::absolute(PathOf(staging.Path() + name)));
    {
        // Files of the staging folder are named as where they are going.
        const TShownAs shown({{staged, destination}, {NameOf(fs::absolute(PathOf(staging.Path()))), folder, true}});
        const std::string from = NameOf(fs::absolute(PathOf(input)));
        if (IsHtml(name)) {
            const TCurrentFolder inStaging(staging.Path());
            magick.Convert({from, staged});
        } else {
            magick.Convert({from, staged});
        }
    }
    std::error_code error;
    if (!fs::exists(PathOf(staged), error)) throw std::runtime_error("ImageMagick wrote no file \"" + destination + "\"");
    std::vector<fs::path> written;
    for (const auto& entry : fs::directory_iterator(PathOf(staging.Path()), error)) written.push_back(entry.path());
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
        const std::string to = folder + NameOf(file.filename());
        if (PathKind(to) == TPathKind::Missing) continue;
        if (!ledger->Placed(to))
            throw std::runtime_error("Cannot export to \"" + destination + "\": it also writes \"" + to +
                                     "\", and a file of that name is there already");
        earlier.push_back(to);
    }
    std::string shownFolder = NameOf(fs::absolute(PathOf(folder.empty() ? "." : folder)).lexically_normal());
    if (shownFolder.back() != '/') shownFolder += '/';
    for (const fs::path& file : written) {
        // A web page names its picture and map by where they were written.
        if (IsHtml(file)) {
            const std::vector<std::uint8_t> bytes = ReadWholeFile(NameOf(file));
            const std::string text =
                ReplaceAll(std::string(bytes.begin(), bytes.end()), NameOf(fs::absolute(PathOf(staging.Path()))), shownFolder);
            WriteWholeFile(NameOf(file), std::vector<std::uint8_t>(text.begin(), text.end()));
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
            placed.push_back(folder + NameOf(file.filename()));
            CopyIntoPlace(NameOf(file), placed.back(),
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
