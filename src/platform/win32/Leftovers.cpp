// What a run leaves behind, on Windows. The private folder's marker is
// held open without sharing while the run lives: a later run that can open
// it proves the run dead. Ctrl+C, Ctrl+Break and the console's closing
// take the place of the signals.
#include "platform/Leftovers.h"
#include "platform/Files.h"
#include "platform/LeftoverRecords.h"
#include "platform/Process.h"
#include "platform/UserFiles.h"
#include "platform/win32/Windows.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace pixvane {

using namespace leftovers;
using namespace win32;

namespace {

// Where the private folder goes: the library keeps the pixels of large
// pictures there.
std::vector<std::string> TemporaryBases() {
    std::vector<std::string> bases;
    wchar_t buffer[MAX_PATH + 1];
    // When the buffer is too small the call returns the size it needs, so n below MAX_PATH shows
    // that the value fitted. This base comes first and is thus the first one tried for the private
    // folder.
    if (const DWORD n = GetEnvironmentVariableW(L"MAGICK_TEMPORARY_PATH", buffer, MAX_PATH); n > 0 && n < MAX_PATH)
        bases.push_back(Narrow(std::wstring(buffer, n)));
    if (const DWORD n = GetTempPathW(MAX_PATH + 1, buffer); n > 0 && n <= MAX_PATH) {
        std::string temp = Narrow(std::wstring(buffer, n));
        while (temp.size() > 3 && (temp.back() == '\\' || temp.back() == '/')) temp.pop_back();
        bases.push_back(temp);
    }
    return bases;
}

// ---- What the console's handler touches (it runs on a thread of its own).

std::mutex stateMutex;
// Guarded by stateMutex, as ownFolder is: the handler's thread reads both while other threads
// change them.
std::vector<std::string> armedStaged;  // staging files to remove on a stop
std::string ownFolder;                 // this run's private folder, once made
// How many TSignalsDeferred objects are alive; above zero, a stop waits.
std::atomic<int> deferDepth{0};
// DWORD(-1) stands for no event, since 0 is CTRL_C_EVENT.
std::atomic<DWORD> pendingEvent{DWORD(-1)};
std::atomic<bool> finishing{false};
std::atomic<bool> progressLineShown{false};

void RemoveArmed() {
    std::lock_guard lock(stateMutex);
    for (const std::string& path : armedStaged) DeleteFileW(Wide(path).c_str());
    armedStaged.clear();
}

// ---- The private folder.

class TPrivateFolder {
public:
    TPrivateFolder() {
        for (const std::string& base : TemporaryBases()) {
            // A taken name gets new letters, up to 100 times. Another error, or a marker that
            // cannot be written, moves on to the next base.
            for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
                const std::string folder = base + "\\pixvane-" + std::to_string(ProcessId()) + "-" + RandomLetters(6);
                if (CreateDirectoryW(Wide(folder).c_str(), nullptr)) {
                    // The folder counts only once it is marked: SweepIfDead leaves a folder
                    // without a whole marker alone, so no later run would clear it away.
                    if (Mark(folder)) path_ = folder + "\\";
                    else {
                        RemoveFolderQuietly(folder);
                        break;
                    }
                } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
                    break;
                }
            }
            if (!path_.empty()) break;
        }
        std::lock_guard lock(stateMutex);
        ownFolder = path_;
    }
    ~TPrivateFolder() {
        // Closed first, because Windows does not delete a file that is open without sharing
        // deletion, and the folder could not go while the marker stays.
        marker_.Reset();
        if (!path_.empty()) RemoveFolderQuietly(path_);
    }
    const std::string& Path() const {
        // The one object is made once, so after a failed start each call throws again and no new
        // attempt is made.
        if (path_.empty()) throw std::runtime_error("Cannot create a private temporary folder");
        return path_;
    }

private:
    // Held open without sharing: nobody else opens it while the run lives.
    bool Mark(const std::string& folder) {
        marker_.Reset(CreateFileW(Wide(folder + "\\" + MarkerName).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD written = 0;
        // The closing null is not written; SweepIfDead expects exactly this length.
        return marker_.Valid() && WriteFile(marker_.handle, MarkerText, DWORD(sizeof MarkerText - 1), &written, nullptr) &&
               written == sizeof MarkerText - 1;
    }

    std::string path_;
    THandle marker_;
};

// Appends a record to this run's list, in one write.
void Record(const TRecord& record) {
    static std::mutex mutex;
    static int fd = -1;
    std::lock_guard lock(mutex);
    // The list is opened at the first record. Without a private folder or a list the run goes on
    // unrecorded, and a later run cannot tidy up after it.
    if (fd < 0) {
        try {
            fd = ::_wopen(Wide(PrivateFolder() + RecordsName).c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY,
                          _S_IREAD | _S_IWRITE);
        } catch (const std::runtime_error&) {
            return;
        }
        if (fd < 0) return;
    }
    const std::string bytes = Encode(record);
    ::_write(fd, bytes.data(), unsigned(bytes.size()));
}

bool IdentityOfDescriptor(int fd, TFileIdentity& identity) {
    return IdentityOf(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), identity);
}

// True when `path` is a file (no link, no folder) with that identity.
bool HoldsIdentity(const std::string& path, std::uint64_t volume, std::uint64_t index) {
    TFileIdentity identity;
    return IdentityOfPath(path, identity) &&
           !(identity.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
           identity.volume == volume && identity.index == index;
}

int OpenDescriptor(const std::string& path, int flags) {
    // Without _O_BINARY the C runtime would translate line ends and stop at a Ctrl+Z, which would
    // spoil copies of picture bytes.
    return ::_wopen(Wide(path).c_str(), flags | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

// Closes a descriptor at the end of the scope. -1 means nothing to close, so fd can also be set
// later, as PutBack does for a target it opens itself.
struct TClose {
    int fd;
    ~TClose() {
        if (fd >= 0) ::_close(fd);
    }
};

// Puts back a dead run's old bytes of one file, where the file is still as
// the rewrite left it. False when that cannot be done now.
bool PutBack(const TRecord& journal, const std::string& folder, int heldTarget) {
    const int copy = OpenDescriptor(folder + journal.extra, _O_RDONLY);
    if (copy < 0) return true;  // the rewrite had ended
    TClose closeCopy{copy};
    const int newBytes = OpenDescriptor(folder + journal.extra + NewBytesSuffix, _O_RDONLY);
    if (newBytes < 0) return true;
    TClose closeNew{newBytes};
    TFileIdentity held;
    int target = -1;
    // The caller may hold this very file open already. Its descriptor is then used in place of a
    // second opening and is not closed here.
    if (heldTarget >= 0 && IdentityOfDescriptor(heldTarget, held) && held.volume == journal.device &&
        held.index == journal.inode)
        target = heldTarget;
    TClose closeTarget{-1};
    if (target < 0) {
        target = OpenDescriptor(journal.path, _O_RDWR);
        if (target < 0) return errno != EBUSY;  // gone, or held by another run for now
        closeTarget.fd = target;
        TFileIdentity identity;
        if (!IdentityOfDescriptor(target, identity) || identity.volume != journal.device || identity.index != journal.inode)
            return true;  // another file has the name now
    }
    if (!LeftByTheRewrite(target, copy, newBytes)) return true;
    // A failed copy gives false, so the sweep stops and the saved bytes stay for another try.
    return CopyWhole(copy, target) == 0;
}

bool SweepRecords(const std::string& folder, int heldTarget) {
    std::string bytes;
    if (const int fd = OpenDescriptor(folder + RecordsName, _O_RDONLY); fd >= 0) {
        char buffer[65536];
        for (int n; (n = ::_read(fd, buffer, sizeof buffer)) > 0 && bytes.size() < (64u << 20);) bytes.append(buffer, std::size_t(n));
        ::_close(fd);
    }
    const std::vector<TRecord> records = Decode(bytes);
    // Rewrites come before everything else: when one cannot be put back now, nothing is deleted
    // and the folder with its copies stays for a later run.
    for (const TRecord& r : records)
        if (r.type == RecordType::Journal && !PutBack(r, folder, heldTarget)) return false;
    std::vector<std::uint32_t> finished;
    std::vector<std::string> staged;
    for (const TRecord& r : records) {
        // The record holds the staged file's identity with the destination's path. A rename within
        // a volume keeps the identity, so finding it at the destination proves that the group's
        // last move was made.
        if (r.type == RecordType::Finished && HoldsIdentity(r.path, r.device, r.inode)) finished.push_back(r.group);
        if (r.type == RecordType::Staged) staged.push_back(r.path);
    }
    for (const TRecord& r : records) {
        // Side files of a finished group belong to a whole result and stay; those of an unfinished
        // one go.
        const bool unfinishedSide =
            r.type == RecordType::Side && std::find(finished.begin(), finished.end(), r.group) == finished.end();
        // The identity must still match, so a file that has since taken the name is left alone.
        if ((r.type == RecordType::Staged || unfinishedSide) && HoldsIdentity(r.path, r.device, r.inode))
            DeleteFileW(Wide(r.path).c_str());
        // A name created but never recorded by identity: only if it is
        // still the empty file the run made.
        TFileIdentity identity;
        // Name is recorded before the file is created and Staged after it, so a Name without a
        // Staged marks a run that ended between the two.
        if (r.type == RecordType::Name && std::find(staged.begin(), staged.end(), r.path) == staged.end() &&
            IdentityOfPath(r.path, identity) && identity.size == 0 && identity.links == 1 &&
            !(identity.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
            DeleteFileW(Wide(r.path).c_str());
    }
    for (const TRecord& r : records) {
        // In an Aside record, path is the name the old file was moved to and extra the name it
        // had.
        if (r.type != RecordType::Aside || !HoldsIdentity(r.path, r.device, r.inode)) continue;
        // Four outcomes: with the group finished, the old file is deleted. Unfinished with its old
        // name free, it moves back. Unfinished with the same file already under the old name, the
        // extra name is deleted. With another file there, both are left as they are.
        const bool stood = std::find(finished.begin(), finished.end(), r.group) != finished.end();
        const bool free = PathKind(r.extra) == TPathKind::Missing;
        if (!stood && free) MoveFileExW(Wide(r.path).c_str(), Wide(r.extra).c_str(), MOVEFILE_WRITE_THROUGH);
        else if (stood || HoldsIdentity(r.extra, r.device, r.inode)) DeleteFileW(Wide(r.path).c_str());
    }
    return true;
}

// A dead run's private folder, proved so by its marker (which only a live
// run holds open), swept and removed; anything else is left as it is.
void SweepIfDead(const std::string& folder, int heldTarget) {
    // Held without sharing during the sweep, so two later runs cannot sweep one folder at once.
    THandle marker(CreateFileW(Wide(folder + MarkerName).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!marker.Valid()) return;
    // One byte longer than the text that Mark writes, so a longer file reads too many bytes and
    // fails the length test.
    char text[sizeof MarkerText] = {};
    DWORD read = 0;
    const bool marked = ReadFile(marker.handle, text, DWORD(sizeof text), &read, nullptr) &&
                        read == sizeof MarkerText - 1 && std::memcmp(text, MarkerText, sizeof MarkerText - 1) == 0;
    if (marked && SweepRecords(folder, heldTarget)) {
        // The marker has to be closed before it can be deleted with its folder.
        marker.Reset();
        RemoveFolderQuietly(folder);
    }
}

void SweepDeadFolders(int heldTarget) {
    std::string own;
    {
        // Copied under the lock and then let go: a sweep can take long, and Finish needs the same
        // mutex on the handler's thread.
        std::lock_guard lock(stateMutex);
        own = ownFolder;
    }
    for (const std::string& base : TemporaryBases()) {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(Wide(base), error)) {
            const std::string name = Narrow(entry.path().filename().wstring());
            if (name.rfind("pixvane-", 0) != 0 || !entry.is_directory(error) || entry.is_symlink(error)) continue;
            // Spelled exactly as TPrivateFolder builds path_, with the backslash at the end, so
            // the comparison with own holds.
            const std::string folder = base + "\\" + name + "\\";
            if (folder != own) SweepIfDead(folder, heldTarget);
        }
    }
}

// Removes what this run made and ends it, as an interrupted console
// program ends.
void Finish() {
    // The handler's thread and a TSignalsDeferred destructor can both get here; the exchange lets
    // only the first one through.
    if (finishing.exchange(true)) return;
    RemoveArmed();
    std::string folder;
    {
        std::lock_guard lock(stateMutex);
        folder = ownFolder;
    }
    if (!folder.empty()) RemoveFolderQuietly(folder);
    if (progressLineShown.load()) {
        DWORD written = 0;
        // Four bytes: a carriage return and the three of the escape sequence that erases to the
        // end of the line.
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), "\r\033[K", 4, &written, nullptr);
    }
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
    // FALSE hands the event on to the next handler.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    // Stored before deferDepth is read, while the destructor lowers deferDepth before it takes the
    // event. Whichever way the two interleave, at least one of them sees the stop and calls
    // Finish.
    pendingEvent.store(event);
    if (deferDepth.load() > 0) {
        // The step in progress ends first; a closing console waits for it
        // (the system ends the process after a few seconds anyway).
        if (event == CTRL_CLOSE_EVENT)
            while (deferDepth.load() > 0) Sleep(10);
        else
            return TRUE;
    }
    Finish();
    return TRUE;
}

}  // namespace

const std::string& PrivateFolder() {
    // Made at the first call, even when several threads call at once, and removed by its
    // destructor at a normal exit.
    static const TPrivateFolder folder;
    return folder.Path();
}

bool InPrivateFolder(const std::string& path) {
    try {
        // Compares the start of the text, not the files: the path has to be spelled as
        // PrivateFolder() spells it, slashes and letter case included.
        return path.rfind(PrivateFolder(), 0) == 0;
    } catch (const std::runtime_error&) {
        return false;
    }
}

std::string TemporaryFolderFull() {
    std::string folder = PrivateFolder();
    folder = folder.substr(0, folder.find_last_of("\\/", folder.size() - 2));
    return "the temporary folder " + folder +
           " is full: Pixvane keeps its work files and ImageMagick the pixels of large pictures there (set TMP "
           "or MAGICK_TEMPORARY_PATH to a folder with more room)";
}

bool PrivateFolderIsFull() {
    ULARGE_INTEGER available{};
    try {
        if (!GetDiskFreeSpaceExW(Wide(PrivateFolder()).c_str(), &available, nullptr, nullptr)) return false;
    } catch (const std::runtime_error&) {
        return false;
    }
    // Less than 1 MiB left for this user counts as full; when the space cannot be learned, the
    // answer is false.
    return available.QuadPart < (1u << 20);
}

void SetProgressLineShown(bool shown) { progressLineShown = shown; }

bool RunEnding() { return finishing.load(); }

void RemovePrivateFolderOnSignals() {
    static std::once_flag once;
    // Windows would call a handler once for each time it was added, so it is added only once.
    std::call_once(once, [] { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); });
}

void RemoveDeadPrivateFolders() { SweepDeadFolders(-1); }

// The caller's open descriptor goes along, so that PutBack can write through it if a dead run was
// rewriting that same file.
void PutBackInterruptedRewrites(int target) { SweepDeadFolders(target); }

bool TSignalsDeferred::SignalWaiting() { return pendingEvent.load() != DWORD(-1); }

TSignalsDeferred::TSignalsDeferred() { ++deferDepth; }

TSignalsDeferred::~TSignalsDeferred() {
    // Only the end of the outermost object acts on a stop, and the exchange takes the event away
    // so that it is not acted on twice.
    if (--deferDepth == 0 && pendingEvent.exchange(DWORD(-1)) != DWORD(-1)) Finish();
}

TStagedFile::TStagedFile(const std::string& folder, const std::string& shownName)
    : TStagedFile(-1, folder, shownName) {}

TStagedFile::TStagedFile(int, const std::string& folder, const std::string& shownName) {
    // Files in the private folder need no record, as they go with the folder.
    const bool record = !InPrivateFolder(folder + "/");
    DWORD error = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        path_ = folder + "/.pixvane-" + std::to_string(ProcessId()) + "-" + RandomLetters(10);
        // Recorded before the file exists, so that a run which ends right after creating it still
        // leaves a trace.
        if (record) Record({RecordType::Name, 0, 0, 0, path_, {}});
        THandle file(CreateFileW(Wide(path_).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.Valid()) {
            error = GetLastError();
            if (error != ERROR_FILE_EXISTS) break;
            continue;
        }
        fd_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(file.Release()), _O_RDWR | _O_BINARY);
    }
    if (fd_ < 0) {
        path_.clear();
        throw CannotCreateFile(shownName, ErrnoOf(error));
    }
    TFileIdentity identity;
    // The identity is known only now. With it, a later sweep can delete the file even when it is
    // no longer empty.
    if (record && IdentityOfDescriptor(fd_, identity))
        Record({RecordType::Staged, 0, identity.volume, identity.index, path_, {}});
    std::lock_guard lock(stateMutex);
    // From here a stop deletes the file, until Release takes it off the list.
    armedStaged.push_back(path_);
}

TStagedFile::~TStagedFile() {
    if (fd_ >= 0) ::_close(fd_);
    // Release empties path_, so a file that was released stays; one that was not is deleted, after
    // its descriptor is closed.
    if (!path_.empty()) {
        DeleteFileW(Wide(path_).c_str());
        Release();
    }
}

// The caller must close the descriptor from now on. The file is still deleted by the destructor
// unless it is released.
int TStagedFile::TakeDescriptor() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void TStagedFile::Release() {
    {
        std::lock_guard lock(stateMutex);
        armedStaged.erase(std::remove(armedStaged.begin(), armedStaged.end(), path_), armedStaged.end());
    }
    path_.clear();
}

TSideFiles::TSideFiles() {
    // Numbers are unique within a run, which is enough: a sweep reads the records of one run at a
    // time.
    static std::atomic<unsigned> groups{0};
    group_ = groups++;
}

void TSideFiles::Add(const std::string& path, const std::string& staged) {
    TFileIdentity identity;
    // Must come before the staged file is moved to `path`: its identity is read under the staged
    // name and stays the same after the move.
    if (IdentityOfPath(staged, identity)) Record({RecordType::Side, group_, identity.volume, identity.index, path, {}});
}

void TSideFiles::Destination(const std::string& path, const std::string& staged) {
    TFileIdentity identity;
    if (IdentityOfPath(staged, identity))
        Record({RecordType::Finished, group_, identity.volume, identity.index, path, {}});
}

void TSideFiles::MoveAside(const std::string& path) {
    TFileIdentity identity;
    if (!IdentityOfPath(path, identity)) throw CannotCreateFile(path, errno);
    const std::string folder = FolderOf(path);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string aside = folder + "/.pixvane-" + std::to_string(ProcessId()) + "-" + RandomLetters(10);
        // Recorded before the rename: if the run ends in between, the aside name does not hold the
        // identity and the sweep passes the record over.
        Record({RecordType::Aside, group_, identity.volume, identity.index, aside, path});
        // A rename that never replaces.
        if (!MoveFileExW(Wide(path).c_str(), Wide(aside).c_str(), MOVEFILE_WRITE_THROUGH)) {
            if (GetLastError() == ERROR_ALREADY_EXISTS) continue;
            throw CannotCreateFile(path, LastErrno());
        }
        aside_.emplace_back(path, aside);
        return;
    }
    throw CannotCreateFile(path, EEXIST);
}

// The new files stay, so the old ones set aside are deleted. Clearing the list turns a later
// PutBack into a no-op.
void TSideFiles::Stand() {
    for (const auto& [path, aside] : aside_) DeleteFileW(Wide(aside).c_str());
    aside_.clear();
}

// Takes the group back: the old files replace whatever now has their names.
void TSideFiles::PutBack() {
    for (const auto& [path, aside] : aside_)
        MoveFileExW(Wide(aside).c_str(), Wide(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    aside_.clear();
}

// Saves the old and the new bytes before the caller rewrites the target in place. Failures are
// thrown as int errno values, not as exceptions of the standard library, so a caller has to catch
// int.
TRewriteJournal::TRewriteJournal(int target, const std::string& targetPath, int source) : target_(target) {
    std::string folder;
    try {
        folder = PrivateFolder();
    } catch (const std::runtime_error&) {
        throw int(ENOENT);
    }
    for (int attempt = 0; attempt < 100 && copy_ < 0; ++attempt) {
        copyPath_ = folder + "rewrite-" + RandomLetters(6);
        // _O_EXCL refuses a name that exists, and only that error leads to another draw.
        copy_ = OpenDescriptor(copyPath_, _O_RDWR | _O_CREAT | _O_EXCL);
        if (copy_ < 0 && errno != EEXIST) break;
    }
    if (copy_ < 0) {
        copyPath_.clear();
        throw int(errno);
    }
    newPath_ = copyPath_ + NewBytesSuffix;
    const int newCopy = OpenDescriptor(newPath_, _O_WRONLY | _O_CREAT | _O_EXCL);
    int error = newCopy < 0 ? errno : CopyWhole(source, newCopy);
    if (newCopy >= 0) ::_close(newCopy);
    if (!error) error = CopyWhole(target, copy_);
    // A constructor that throws gets no destructor call, so the copy is closed and both files are
    // deleted here.
    if (error) {
        ::_close(copy_);
        copy_ = -1;
        Done();
        throw error;
    }
    TFileIdentity identity;
    IdentityOfDescriptor(target, identity);
    // Recorded last, when both copies are whole, so a sweep does not put back a copy that was cut
    // short. Only the file name is kept, such as rewrite-abcdef; PutBack adds the folder.
    Record({RecordType::Journal, 0, identity.volume, identity.index, targetPath, Narrow(fs::path(Wide(copyPath_)).filename().wstring())});
}

TRewriteJournal::~TRewriteJournal() {
    // Closed before Done, as Windows would refuse to delete the copy while this descriptor is
    // open.
    if (copy_ >= 0) ::_close(copy_);
    Done();
}

// Writes the saved bytes back through the caller's descriptor, which must still be open.
int TRewriteJournal::PutBack() { return CopyWhole(copy_, target_); }

void TRewriteJournal::Done() {
    // The old bytes go first: a missing copy tells a later sweep that the rewrite had ended, even
    // if the run stops before the second file is deleted.
    for (std::string* path : {&copyPath_, &newPath_}) {
        if (!path->empty()) DeleteFileW(Wide(*path).c_str());
        path->clear();
    }
}

}  // namespace pixvane
