/*
 * Answers small questions about files and removes them, turning ordinary file system failures into
 * an empty result or silence rather than an exception.
 */
#include "core/Files.h"
#include "core/Stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace pixvane {

void RemoveFolderQuietly(const std::string& folder) {
    std::error_code ignored;
    // A symbolic link inside the folder is removed itself; its target stays.
    fs::remove_all(fs::path(folder), ignored);
}

void RemoveFileQuietly(const std::string& fileName) {
    std::error_code ignored;
    fs::remove(fs::path(fileName), ignored);
}

// Only makes the name and creates nothing. The process id separates processes and the atomic
// counter separates threads: "/a/b.png" in process 42 first gives "/a/.pixvane-42-0-b.png".
std::string TemporarySibling(const std::string& file) {
    static std::atomic<unsigned> counter{0};
    const fs::path path(file);
    return (path.parent_path() /
            (".pixvane-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" + path.filename().string()))
        .string();
}

// The change time catches an edit whose size and modification time were put back. Two missing
// files both give the empty stamp, so test for empty before comparing.
std::string FileStamp(const std::string& fileName) {
    struct stat info {};
    if (::stat(fileName.c_str(), &info) != 0) return "";
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" + std::to_string(info.st_size) + ":" +
           std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + ":" +
           std::to_string(info.st_ctim.tv_sec) + "." + std::to_string(info.st_ctim.tv_nsec);
}

std::vector<std::uint8_t> FileHead(const std::string& fileName, std::size_t count) {
    std::vector<std::uint8_t> head;
    try {
        TFileStream stream(fileName, TFileStream::Mode::OpenRead);
        head.resize(std::min<std::uint64_t>(count, stream.Remaining()));
        stream.ReadBuffer(head.data(), head.size());
    } catch (const std::runtime_error&) {
        // Drops the zero-filled buffer when the read fails after the resize.
        head.clear();
    }
    return head;
}

bool LooksLikeIcon(const std::string& fileName) {
    const std::vector<std::uint8_t> head = FileHead(fileName, 4);
    return head.size() == 4 && head[0] == 0 && head[1] == 0 && (head[2] == 1 || head[2] == 2) && head[3] == 0;
}

}  // namespace pixvane
