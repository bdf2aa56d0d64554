// What an export needs of the system beside the library's writer: the
// library's current folder, a lock on the folder it writes into, and the
// ledger of the side files earlier exports placed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pixvane {

// The library writes a web page's image map into the current folder, by
// the page's name alone: while one lives, `folder` is current. Throws
// "Cannot enter a folder of the program's: <reason>".
class TCurrentFolder {
public:
    explicit TCurrentFolder(const std::string& folder);
    ~TCurrentFolder();
    TCurrentFolder(const TCurrentFolder&) = delete;
    TCurrentFolder& operator=(const TCurrentFolder&) = delete;

private:
    struct TPrevious;  // the folder current before, as the system holds it
    std::unique_ptr<TPrevious> previous_;
};

// An exclusive lock on a folder while it lives (none for an empty name, or
// a folder that cannot be opened).
class TFolderLock {
public:
    explicit TFolderLock(const std::string& folder);
    ~TFolderLock();
    TFolderLock(const TFolderLock&) = delete;
    TFolderLock& operator=(const TFolderLock&) = delete;

private:
    std::intptr_t lock_ = -1;  // the system's handle of the lock
};

// The side files this user's exports placed, each by its identity then
// (device, inode, size, time of its last change): a file that still has
// such an identity is that export's, unchanged since, and the next export
// to the same destination may replace it. The newest few hundred are kept,
// in the user's state folder; where there is none, nothing is known.
class TExportLedger {
public:
    TExportLedger();
    ~TExportLedger();
    TExportLedger(const TExportLedger&) = delete;
    TExportLedger& operator=(const TExportLedger&) = delete;

    // Whether the file at `path` is an earlier export's.
    bool Placed(const std::string& path) const;
    // Remembers the files now at these paths.
    void Remember(const std::vector<std::string>& paths);

private:
    int fd_ = -1;         // held while it lives: one export at a time
    std::string folder_;  // where the ledger is
    std::vector<std::string> lines_;
};

}  // namespace pixvane
