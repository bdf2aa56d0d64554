/*
 * Deals with output that was written as numbered files, such as "a-0.png" and "a-1.png", instead
 * of the one file asked for. The numbered files are gathered in order, one is renamed to the
 * requested name and the others are deleted.
 */
#include "core/SceneFiles.h"

#include "platform/Files.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace pixvane {

std::vector<std::string> SceneFiles(const std::string& output) {
    const fs::path path = PathOf(output);
    const std::string stem = NameOf(path.stem()) + "-";
    const std::string ext = NameOf(path.extension());
    std::vector<std::pair<unsigned long, std::string>> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(path.parent_path(), error)) {
        const std::string name = NameOf(entry.path().filename());
        // The length test demands at least one character between stem and extension, and keeps the
        // subtraction below from wrapping.
        if (name.size() <= stem.size() + ext.size() || name.rfind(stem, 0) != 0 ||
            name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
            continue;
        const std::string number = name.substr(stem.size(), name.size() - stem.size() - ext.size());
        // For "a.png", "a-b-1.png" is passed over because "b-1" is not all digits. Nine digits fit
        // even a 32-bit unsigned long, so stoul cannot overflow.
        if (number.empty() || !std::all_of(number.begin(), number.end(), ::isdigit) || number.size() > 9) continue;
        found.emplace_back(std::stoul(number), NameOf(entry.path()));
    }
    // Sorts by number, so 2 comes before 10.
    std::sort(found.begin(), found.end());
    std::vector<std::string> files;
    for (auto& [n, file] : found) files.push_back(file);
    return files;
}

namespace {

// Width x height from a PNG's IHDR chunk, or 0 when the file is not one.
std::uint64_t PngArea(const std::string& fileName) {
    std::ifstream in(PathOf(fileName), std::ios::binary);
    unsigned char head[24] = {};
    if (!in.read(reinterpret_cast<char*>(head), sizeof head) || std::memcmp(head + 12, "IHDR", 4) != 0) return 0;
    // PNG numbers are big-endian, with the width at byte 16 and the height at byte 20.
    auto u32 = [&](int at) { return std::uint64_t(head[at]) << 24 | head[at + 1] << 16 | head[at + 2] << 8 | head[at + 3]; };
    return u32(16) * u32(20);
}

}  // namespace

void SettleSceneFiles(const std::string& output, bool largest) {
    std::error_code error;
    if (fs::exists(PathOf(output), error)) return;
    const std::vector<std::string> scenes = SceneFiles(output);
    if (scenes.empty()) return;
    std::string chosen = scenes.front();
    if (largest) {
        std::uint64_t best = 0;
        // The strict comparison lets the lowest number win a tie, and keeps the first file when
        // none is a PNG.
        for (const auto& scene : scenes)
            if (std::uint64_t area = PngArea(scene); area > best) best = area, chosen = scene;
    }
    fs::rename(chosen, output, error);
    for (const auto& scene : scenes)
        if (scene != chosen) RemoveFileQuietly(scene);
}

}  // namespace pixvane
