#include "platform/NewFiles.h"
#include "core/Progress.h"
#include "platform/Leftovers.h"
#include "platform/UserFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>

namespace pixvane {

namespace {

// Files are written only into folders of this user's own: another user
// could swap a folder of theirs for a link to one of this user's between
// the checks and the writes.
void RequireOwnFolder(const std::string& folder, const struct stat& info) {
    if (info.st_uid != ::geteuid())
        throw std::runtime_error("Cannot write into \"" + folder + "\": the folder is another user's");
}

// The folders a run writes files into, each opened once from the output
// folder down without following links and checked to be this user's: a
// folder swapped for a link after the check (by another user who can
// write beside it) is never written through, for every file is made
// relative to the handle, whatever its path names by then.
class TFolderHandles {
public:
    // Opens `folder` (made where missing: madeHere then says so).
    explicit TFolderHandles(const std::string& folder) : folder_(folder) {
        madeHere_ = ::mkdir(folder.c_str(), 0777) == 0;
        if (!madeHere_ && errno != EEXIST) throw CannotCreateFile(folder, errno);
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) throw CannotCreateFile(folder, errno);
        handles_[""] = fd;
        Check(fd, folder);
    }
    ~TFolderHandles() {
        for (const auto& [path, fd] : handles_) ::close(fd);
    }
    TFolderHandles(const TFolderHandles&) = delete;
    TFolderHandles& operator=(const TFolderHandles&) = delete;

    bool MadeHere() const { return madeHere_; }
    int Top() const { return handles_.at(""); }

    // The handle of the folder `relative` (a path under the output folder),
    // made where missing when `make` (each made folder listed in `made`);
    // -1 where a part is missing and not made. Anything but a folder of
    // this user's in the way is refused.
    int Folder(const std::filesystem::path& relative, bool make, std::vector<std::pair<int, std::string>>* made = nullptr) {
        int parent = Top();
        std::filesystem::path so;
        for (const auto& part : relative) {
            so /= part;
            const auto known = handles_.find(so.string());
            if (known != handles_.end()) {
                parent = known->second;
                continue;
            }
            const std::string shown = (std::filesystem::path(folder_) / so).string();
            if (make) {
                if (::mkdirat(parent, part.c_str(), 0777) == 0) {
                    if (made) made->emplace_back(parent, part.string());
                } else if (errno != EEXIST) {
                    throw CannotCreateFile(shown, errno);
                }
            }
            const int fd = ::openat(parent, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                if (errno == ENOENT && !make) return -1;
                if (errno == ENOTDIR || errno == ELOOP)
                    throw std::runtime_error("Cannot create folder \"" + shown +
                                             "\": something other than a folder of that name is there");
                throw CannotCreateFile(shown, errno);
            }
            handles_[so.string()] = fd;
            Check(fd, shown);
            parent = fd;
        }
        return parent;
    }

private:
    // Files are written only into folders of this user's own.
    static void Check(int fd, const std::string& shown) {
        struct stat info {};
        if (::fstat(fd, &info) != 0) throw CannotCreateFile(shown, errno);
        if (!S_ISDIR(info.st_mode)) throw CannotCreateFile(shown, ENOTDIR);
        RequireOwnFolder(shown, info);
    }

    std::string folder_;
    bool madeHere_ = false;
    std::map<std::string, int> handles_;
};

// Rewrites the file `name` of the folder open as `folderFd` in place with
// `bytes`, from a complete copy of them in the private folder.
void RewriteThroughHandle(int folderFd, const std::string& name, const std::string& shown,
                          const std::vector<std::uint8_t>& bytes) {
    const std::string& ours = PrivateFolder();
    TStagedFile staged(ours.substr(0, ours.size() - 1), shown);
    WriteStaged(staged, shown, [&bytes](TStream& s) { s.WriteBuffer(bytes.data(), bytes.size()); }, false);
    const int in = ::open(staged.Path().c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw CannotCreateFile(shown, errno);
    bool readable = true;
    int out = ::openat(folderFd, name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (out < 0 && errno == EACCES) {
        readable = false;
        out = ::openat(folderFd, name.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    }
    struct stat info {};
    if (out < 0 || ::fstat(out, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int error = out < 0 ? errno : EINVAL;
        ::close(in);
        if (out >= 0) ::close(out);
        throw CannotCreateFile(shown, error);
    }
    struct Closer {
        int a, b;
        ~Closer() { ::close(a), ::close(b); }
    } closer{in, out};
    RewriteOpenFile(in, out, readable, shown, shown);
}

// Writes `bytes` as the file `name` of the folder open as `folderFd`
// (shown as `shown`, its folder at `folder`), whole or not at all, never
// over what is there (a link there, dangling or not, is in the way too)
// unless `force`: then a regular file is replaced, keeping its mode (and,
// with other hard links, its links: rewritten in place).
// `placing` (when given) learns the staged file's path just before it
// takes the name.
void WriteNewFile(int folderFd, const std::string& folder, const std::string& name, const std::string& shown,
                  const std::vector<std::uint8_t>& bytes, bool force,
                  const std::function<void(const std::string&)>& placing = {}) {
    struct stat there {};
    const bool taken = ::fstatat(folderFd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
    if (taken && !(force && S_ISREG(there.st_mode))) throw std::runtime_error(InTheWay(shown, S_ISLNK(there.st_mode), force));
    const auto write = [&bytes](TStream& s) { s.WriteBuffer(bytes.data(), bytes.size()); };
    if (taken && (there.st_nlink > 1 || there.st_uid != ::geteuid())) {
        // Rewritten in place, opened through the folder's handle (a folder
        // swapped for a link meanwhile is not written through): its links
        // and owner stay.
        RewriteThroughHandle(folderFd, name, shown, bytes);
        return;
    }
    TStagedFile staged(folderFd, folder, shown);
    WriteStaged(staged, shown, write, true);
    const std::string stagedName = staged.Name();
    if (::fchmodat(folderFd, stagedName.c_str(), taken ? there.st_mode & 07777 : NewFileMode(), 0) != 0)
        throw CannotCreateFile(shown, errno);
    if (taken) {
        // The group stays where the system allows; where it does not, the
        // content is written in place instead.
        [[maybe_unused]] const int kept = ::fchownat(folderFd, stagedName.c_str(), uid_t(-1), there.st_gid, 0);
        struct stat made {};
        if (::fstatat(folderFd, stagedName.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0 || made.st_gid != there.st_gid) {
            RewriteThroughHandle(folderFd, name, shown, bytes);
            return;
        }
    }
    if (placing) placing(staged.Path());
    if (taken) {
        // Replaced whole, relative to the folder's handle.
        if (::renameat(folderFd, stagedName.c_str(), folderFd, name.c_str()) != 0) throw CannotCreateFile(shown, errno);
        staged.Release();
        ::fsync(folderFd);
        return;
    }
    // A new name only: linkat() never replaces, nor follows a link there.
    if (::linkat(folderFd, stagedName.c_str(), folderFd, name.c_str(), 0) != 0) {
        const int error = errno;
        if (error == EEXIST && ::fstatat(folderFd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
            throw std::runtime_error(InTheWay(shown, S_ISLNK(there.st_mode), force));
        throw CannotCreateFile(shown, error);
    }
    ::unlinkat(folderFd, stagedName.c_str(), 0);
    staged.Release();
    ::fsync(folderFd);
}

// Writes new files into `folder` (made where missing), each at its name
// under it ("a/b.png": its folders made too), after naming whatever is in
// the way of any of them; lists each file written. `bytesOf(i)` makes the
// bytes of file i when it is written.
}  // namespace

std::vector<std::string> WriteNewFilesInto(const std::string& folder, const std::vector<std::string>& names,
                                          const std::function<std::vector<std::uint8_t>(std::size_t)>& bytesOf,
                                          bool force, const TOnFile& onFile) {
    namespace fs = std::filesystem;
    std::optional<TFolderHandles> handles;
    onFile(folder, [&] { handles.emplace(folder); });
    std::vector<std::pair<int, std::string>> madeFolders;
    std::vector<std::string> files;
    for (const std::string& name : names) files.push_back((fs::path(folder) / name).string());
    // The files are written whole or not at all: a failure on one (a full
    // disk) takes back those written before it (the old bytes of a file
    // replaced go back), and a signal waits for the end.
    const TSignalsDeferred signalsWait;
    TSideFiles journal;
    struct TWritten {
        int folderFd;
        std::string folder, name, file;
        std::optional<std::vector<std::uint8_t>> old;
    };
    std::vector<TWritten> written;
    try {
        // Everything in the way is named before anything is written: names
        // longer than the folder takes, files of those names, and anything but
        // a folder of this user's where a folder goes (links are not followed).
        const long longest = ::fpathconf(handles->Top(), _PC_NAME_MAX);
        for (std::size_t i = 0; i < files.size(); ++i) {
            for (const auto& part : fs::path(names[i]))
                if (longest > 0 && part.string().size() > std::size_t(longest)) throw CannotCreateFile(files[i], ENAMETOOLONG);
            const int in = handles->Folder(fs::path(names[i]).parent_path(), false);
            struct stat there {};
            if (in >= 0 && ::fstatat(in, fs::path(names[i]).filename().c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                !(force && S_ISREG(there.st_mode)))
                throw std::runtime_error(InTheWay(files[i], S_ISLNK(there.st_mode), force));
        }
        for (std::size_t i = 0; i < files.size(); ++i) {
            const fs::path relative(names[i]);
            int in = -1;
            onFile(files[i], [&] { in = handles->Folder(relative.parent_path(), true, &madeFolders); });
            const std::string name = relative.filename().string();
            // A signal ends the run now: what was written goes back first.
            if (TSignalsDeferred::SignalWaiting()) throw TCancelled();
            const std::vector<std::uint8_t> bytes = bytesOf(i);
            TWritten entry{in, (fs::path(folder) / relative.parent_path()).string(), name, files[i], std::nullopt};
            struct stat there {};
            if (::fstatat(in, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(there.st_mode)) {
                const int old = ::openat(in, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                if (old < 0) throw CannotCreateFile(files[i], errno);
                std::vector<std::uint8_t> kept;
                char buffer[65536];
                ssize_t n;
                while ((n = ::read(old, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
                    if (n > 0) kept.insert(kept.end(), buffer, buffer + n);
                const int error = errno;
                ::close(old);
                // Old bytes read only in part could not be put back whole.
                if (n < 0) throw CannotCreateFile(files[i], error);
                entry.old = std::move(kept);
            }
            // Each file recorded before it takes its name, the last as the
            // one that makes the set stand: after a kill the next run takes
            // back the new files and puts the old bytes back, unless the
            // last file was placed.
            const auto placing = [&](const std::string& staged) {
                if (entry.old) journal.Replace(files[i], staged, *entry.old);
                else journal.Add(files[i], staged);
                if (i + 1 == files.size()) journal.Destination(files[i], staged);
            };
            onFile(files[i], [&] { WriteNewFile(in, entry.folder, name, files[i], bytes, force, placing); });
            written.push_back(std::move(entry));
        }
    } catch (...) {
        for (auto it = written.rbegin(); it != written.rend(); ++it) {
            try {
                if (it->old) WriteNewFile(it->folderFd, it->folder, it->name, it->file, *it->old, true);
                else ::unlinkat(it->folderFd, it->name.c_str(), 0);
            } catch (const std::exception&) {
                // The first failure is the one to tell.
            }
        }
        for (auto it = madeFolders.rbegin(); it != madeFolders.rend(); ++it)
            ::unlinkat(it->first, it->second.c_str(), AT_REMOVEDIR);
        if (handles && handles->MadeHere()) {
            handles.reset();
            ::rmdir(folder.c_str());
        }
        throw;
    }
    return files;
}

}  // namespace pixvane
