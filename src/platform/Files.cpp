#include "platform/Files.h"
#include "platform/FileStream.h"
#include "platform/Process.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace pixvane {

std::string FolderOf(const std::string& fileName) {
    const fs::path parent = fs::path(fileName).parent_path();
    return parent.empty() ? "." : parent.string();
}

bool IsDiskFull(int error) {
#ifdef EDQUOT
    if (error == EDQUOT) return true;
#endif
    return error == ENOSPC;
}

void RemoveFolderQuietly(const std::string& folder) {
    std::error_code ignored;
    fs::remove_all(fs::path(folder), ignored);
}

void RemoveFileQuietly(const std::string& fileName) {
    std::error_code ignored;
    fs::remove(fs::path(fileName), ignored);
}

std::vector<std::uint8_t> FileHead(const std::string& fileName, std::size_t count) {
    std::vector<std::uint8_t> head;
    try {
        TFileStream stream(fileName, TFileStream::Mode::OpenRead);
        head.resize(std::min<std::uint64_t>(count, stream.Remaining()));
        stream.ReadBuffer(head.data(), head.size());
    } catch (const std::runtime_error&) {
        head.clear();
    }
    return head;
}

bool LooksLikeIcon(const std::string& fileName) {
    const std::vector<std::uint8_t> head = FileHead(fileName, 4);
    return head.size() == 4 && head[0] == 0 && head[1] == 0 && (head[2] == 1 || head[2] == 2) && head[3] == 0;
}

std::string TemporarySibling(const std::string& file) {
    static std::atomic<unsigned> counter{0};
    const fs::path path(file);
    return (path.parent_path() /
            (".pixvane-" + std::to_string(ProcessId()) + "-" + std::to_string(counter++) + "-" + path.filename().string()))
        .string();
}

}  // namespace pixvane
