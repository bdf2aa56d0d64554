// What a run leaves behind, and how the next run knows it for its own: by
// proof, never by a name. Each run keeps a private folder that carries a
// marker file which the run holds locked while it lives; the folder also
// keeps a record of every file the run makes elsewhere (a save's staging
// file beside the user's file, an export's side files) with its inode, and
// a copy of the old bytes of a file it rewrites in place. A run that dies
// (KILL) leaves these; the next run takes the marker's lock, puts back the
// old bytes of an unfinished rewrite, removes what the records prove its
// own, and then the folder. TERM, HUP, INT and PIPE clean up at once.
#pragma once

#include <string>
#include <cstdint>
#include <utility>
#include <vector>

namespace pixvane {

// A folder that only this process uses (mode 0700, in the first writable of
// $MAGICK_TEMPORARY_PATH, $TMPDIR, /var/tmp and /tmp: the library keeps
// large pictures' pixels there), with its separator; made on first use and
// removed with everything in it when the process ends, also on a signal
// (RemovePrivateFolderOnSignals). Throws when none can be made.
const std::string& PrivateFolder();

// Whether a path lies in this run's private folder (none made: false).
bool InPrivateFolder(const std::string& path);

// "the temporary folder <folder> is full: ...", for a write of ours there
// that failed for want of room; and whether the private folder's disk has
// less than a megabyte left.
std::string TemporaryFolderFull();
bool PrivateFolderIsFull();

// Makes TERM, HUP, INT and PIPE remove this run's staging files and private
// folder before they end the process. A signal the process was started
// ignoring (nohup) stays ignored. Children forked afterwards start with
// neither the handlers nor the folder.
void RemovePrivateFolderOnSignals();

// Sweeps the temporary folders for private folders of runs that ended
// without cleaning up: one whose marker this run can lock, owned by this
// user and no link, has its interrupted rewrites put back and its recorded
// files removed, then goes. Anything else there is left alone.
void RemoveDeadPrivateFolders();

// Whether a line of progress stands on the terminal of standard error: a
// signal that ends the run erases it first, so the shell's prompt starts
// on a clean line.
void SetProgressLineShown(bool shown);
// Whether a signal is ending the run (its handler has begun).
bool RunEnding();

// While one lives, the signals above wait: a step that must end whole (a
// rewrite in place, the moves of an export) ends, then the signal acts.
class TSignalsDeferred {
public:
    // Whether a signal waits for the step's end: a long step (a set of
    // many files) takes back what it did and ends, so that the signal acts
    // within a second.
    static bool SignalWaiting();

    TSignalsDeferred();
    ~TSignalsDeferred();
    TSignalsDeferred(const TSignalsDeferred&) = delete;
    TSignalsDeferred& operator=(const TSignalsDeferred&) = delete;
};

// A new file of ours in `folder` (a save's staging file beside the user's
// file, mode 0600, ".pixvane-<pid>-<random>"), created exclusively and
// recorded: the signal handler and the next run after a KILL remove it
// unless it was moved into place (Release). Throws CannotCreateFile for
// `shownName` with the system's reason.
class TStagedFile {
public:
    TStagedFile(const std::string& folder, const std::string& shownName);
    // In the folder open as `folderFd`, which is at `folder`: created
    // there whatever `folder` names meanwhile.
    TStagedFile(int folderFd, const std::string& folder, const std::string& shownName);
    ~TStagedFile();  // removes the file unless released
    TStagedFile(const TStagedFile&) = delete;
    TStagedFile& operator=(const TStagedFile&) = delete;

    const std::string& Path() const { return path_; }
    // Its name in its folder.
    std::string Name() const { return path_.substr(path_.rfind('/') + 1); }
    // Hands the open descriptor over (the caller closes it).
    int TakeDescriptor();
    // The file was renamed into place: it is the user's now.
    void Release();

private:
    std::string path_;
    int fd_ = -1;
    int slot_ = -1;
};

// Files that one export writes beside its destination (a web page's picture
// and map, a cache file), which did not exist before: each recorded before
// it is moved into place, and the destination last, so that the next run
// after a kill between the moves removes the side files of an export whose
// destination was not yet in place, leaving the folder as it was. An
// earlier export's side file in the way is moved aside first, and comes
// back unless the export stands (also through the next run after a kill).
class TSideFiles {
public:
    TSideFiles();
    // `path` is about to hold the file now at staged (its inode).
    void Add(const std::string& path, const std::string& staged);
    // `path` is about to hold the file now at staged in place of a file
    // whose bytes are `old`, which are kept first: the next run after a
    // kill puts them back unless the group stands.
    void Replace(const std::string& path, const std::string& staged, const std::vector<std::uint8_t>& old);
    // The destination is about to hold the file now at staged: once it
    // does, the export stands.
    void Destination(const std::string& path, const std::string& staged);
    // Moves the file at `path` to a name of ours beside it. Throws naming
    // `path` with the system's reason.
    void MoveAside(const std::string& path);
    // The export stands: what was moved aside goes.
    void Stand();
    // The export did not stand (its new side files are gone): what was
    // moved aside goes back.
    void PutBack();

private:
    unsigned group_;
    std::vector<std::pair<std::string, std::string>> aside_;  // (path, where it is now)
};

// A complete copy of the old bytes of a file about to be rewritten in
// place, and of the new ones (`source`), kept in the private folder and
// recorded before the first byte changes: a run killed during the rewrite
// has the old bytes put back by the next run, but only into a file that
// still holds what the rewrite leaves (the new bytes up to some point, the
// old ones after it), never into a file changed since. `target` is open
// for reading and writing and locked by the caller.
class TRewriteJournal {
public:
    // Throws the system's error number (an int) when the copies cannot be made.
    TRewriteJournal(int target, const std::string& targetPath, int source);
    ~TRewriteJournal();
    TRewriteJournal(const TRewriteJournal&) = delete;
    TRewriteJournal& operator=(const TRewriteJournal&) = delete;

    // Writes the old bytes back into the target; the system's error, or 0.
    int PutBack();
    // The new bytes are on the disk: the copy goes.
    void Done();

private:
    int target_;
    int copy_ = -1;
    std::string copyPath_, newPath_;
};

// Copies every byte of the file open as `from` over the one open as `to`
// from offset 0, cuts `to` there and pushes it to the disk; the system's
// error, or 0.
int CopyWhole(int from, int to);

// Puts back the old bytes of every rewrite of the file open as `target`
// (which the caller holds locked) that a run which then died left
// unfinished; call before rewriting it again.
void PutBackInterruptedRewrites(int target);

}  // namespace pixvane
