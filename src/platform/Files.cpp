/*
 * Answers small questions about files by path or first bytes, and waits for locks while keeping
 * the shown progress truthful. Removal and the reading of a head turn failure into silence or an
 * empty result, so callers need no handler for a missing file; waiting for a lock throws instead.
 */
#include "platform/Files.h"
#include "platform/FileStream.h"
#include "platform/Process.h"
#include "core/Progress.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cerrno>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace pixvane {

std::string FolderOf(const std::string& fileName) {
    const fs::path parent = PathOf(fileName).parent_path();
    // "icons/a.png" gives "icons"; a bare "a.png" has an empty parent, hence ".".
    return parent.empty() ? "." : NameOf(parent);
}

bool IsDiskFull(int error) {
#ifdef EDQUOT
    if (error == EDQUOT) return true;
#endif
    return error == ENOSPC;
}

void LockWaiting(int fd, const std::string& what, int seconds) {
    if (TryLock(fd)) return;
    // Kept so that each way out of the wait puts back the progress it replaced.
    const TProgressNow before = ProgressNow();
    SetProgress("Waiting for " + what, 0, 0);
    // Looked at every tenth of a second: a stop, the time, the lock.
    for (int tenth = 1;; ++tenth) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (TryLock(fd)) break;
        if (CancelRequested()) {
            SetProgress(before.what, before.done, before.total);
            throw TCancelled();
        }
        // The lock is tried before this test, so one freed by the last look still counts: 60
        // seconds make 600 looks.
        if (tenth >= 10 * seconds) {
            SetProgress(before.what, before.done, before.total);
            throw std::runtime_error("Gave up waiting for " + what + " after " + std::to_string(seconds) + " seconds");
        }
    }
    SetProgress(before.what, before.done, before.total);
}

void RemoveFolderQuietly(const std::string& folder) {
    std::error_code ignored;
    fs::remove_all(PathOf(folder), ignored);
}

void RemoveFileQuietly(const std::string& fileName) {
    std::error_code ignored;
    fs::remove(PathOf(fileName), ignored);
}

std::vector<std::uint8_t> FileHead(const std::string& fileName, std::size_t count) {
    std::vector<std::uint8_t> head;
    try {
        TFileStream stream(fileName, TFileStream::Mode::OpenRead);
        head.resize(std::min<std::uint64_t>(count, stream.Remaining()));
        stream.ReadBuffer(head.data(), head.size());
    } catch (const std::runtime_error&) {
        // The vector already has its full size before the read, so a failure there would otherwise
        // return filler zeros as file content.
        head.clear();
    }
    return head;
}

bool LooksLikeIcon(const std::string& fileName) {
    const std::vector<std::uint8_t> head = FileHead(fileName, 4);
    // Bytes 0 0 1 0 mark an icon, 0 0 2 0 a cursor; the size test keeps shorter files from being
    // indexed.
    return head.size() == 4 && head[0] == 0 && head[1] == 0 && (head[2] == 1 || head[2] == 2) && head[3] == 0;
}

std::string TemporarySibling(const std::string& file) {
    static std::atomic<unsigned> counter{0};
    const fs::path path = PathOf(file);
    // The process id separates programs and the counter calls within one: "out/a.ico" in process
    // 12 first gives "out/.pixvane-12-0-a.ico".
    return (path.parent_path() /
            (".pixvane-" + std::to_string(ProcessId()) + "-" + std::to_string(counter++) + "-" + NameOf(path.filename())))
        .string();
}

}  // namespace pixvane
