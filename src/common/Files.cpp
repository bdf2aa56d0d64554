#include "Files.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

namespace pixvane {

std::string ComputeWorkDir(const std::string& programFile) {
    const auto slash = programFile.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "./" : programFile.substr(0, slash + 1);
    return folder + "tmp_image/";
}

std::string TemporarySibling(const std::string& destination) {
    static std::atomic<unsigned> counter{0};
    const fs::path path(destination);
    const auto seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (;;) {
        const std::string prefix = "pixvane-tmp-" + std::to_string(getpid()) + "-" +
                                   std::to_string((seed + counter++) % 1000000) + "-";
        fs::path candidate = path.parent_path() / (prefix + path.filename().string());
        std::error_code error;
        if (!fs::exists(candidate, error)) return candidate.string();
    }
}

void ReplaceFile(const std::string& source, const std::string& destination) {
    struct stat existing {};
    if (::stat(destination.c_str(), &existing) == 0) ::chmod(source.c_str(), existing.st_mode & 07777);
    if (std::rename(source.c_str(), destination.c_str()) != 0)
        throw std::runtime_error("Cannot create file \"" + destination + "\". " + std::strerror(errno));
}

void WriteFileAtomically(const std::string& fileName, const std::function<void(TStream&)>& write) {
    const std::string temporary = TemporarySibling(fileName);
    try {
        TFileStream stream(temporary, TFileStream::Mode::Create);
        write(stream);
        stream.Flush();
        stream.Close();
        ReplaceFile(temporary, fileName);
    } catch (...) {
        RemoveFileQuietly(temporary);
        throw;
    }
}

void RemoveFileQuietly(const std::string& fileName) {
    std::error_code ignored;
    fs::remove(fs::path(fileName), ignored);
}

std::vector<std::string> SceneFiles(const std::string& output) {
    const fs::path path(output);
    const std::string stem = path.stem().string() + "-";
    const std::string ext = path.extension().string();
    std::vector<std::pair<unsigned long, std::string>> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(path.parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= stem.size() + ext.size() || name.rfind(stem, 0) != 0 ||
            name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
            continue;
        const std::string number = name.substr(stem.size(), name.size() - stem.size() - ext.size());
        if (number.empty() || !std::all_of(number.begin(), number.end(), ::isdigit) || number.size() > 9) continue;
        found.emplace_back(std::stoul(number), entry.path().string());
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> files;
    for (auto& [n, file] : found) files.push_back(file);
    return files;
}

namespace {

// Width x height from a PNG's IHDR chunk, or 0 when the file is not one.
std::uint64_t PngArea(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    unsigned char head[24] = {};
    if (!in.read(reinterpret_cast<char*>(head), sizeof head) || std::memcmp(head + 12, "IHDR", 4) != 0) return 0;
    auto u32 = [&](int at) { return std::uint64_t(head[at]) << 24 | head[at + 1] << 16 | head[at + 2] << 8 | head[at + 3]; };
    return u32(16) * u32(20);
}

}  // namespace

void SettleSceneFiles(const std::string& output, bool largest) {
    std::error_code error;
    if (fs::exists(output, error)) return;
    const std::vector<std::string> scenes = SceneFiles(output);
    if (scenes.empty()) return;
    std::string chosen = scenes.front();
    if (largest) {
        std::uint64_t best = 0;
        for (const auto& scene : scenes)
            if (std::uint64_t area = PngArea(scene); area > best) best = area, chosen = scene;
    }
    fs::rename(chosen, output, error);
    for (const auto& scene : scenes)
        if (scene != chosen) RemoveFileQuietly(scene);
}

std::string FileStamp(const std::string& fileName) {
    struct stat info {};
    if (::stat(fileName.c_str(), &info) != 0) return "";
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" + std::to_string(info.st_size) + ":" +
           std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + ":" +
           std::to_string(info.st_ctim.tv_sec) + "." + std::to_string(info.st_ctim.tv_nsec);
}

bool LooksLikeIcon(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    unsigned char head[4] = {};
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return false;
    return head[0] == 0 && head[1] == 0 && (head[2] == 1 || head[2] == 2) && head[3] == 0;
}

}  // namespace pixvane
