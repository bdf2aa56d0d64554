/*
 * Loads and saves pictures as whole files. A shared table, guarded by one mutex, maps a file
 * name's extension to the reader that turns the file's bytes into a graphic. Saving hands the
 * graphic's kept bytes to a staged file that then takes the final name, so nothing is encoded
 * again.
 */
#include "platform/Files.h"
#include "picture/Picture.h"


#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include "core/ShownNames.h"
#include "platform/UserFiles.h"
#include "platform/Leftovers.h"
#include "core/Stream.h"
#include "platform/FileStream.h"

namespace pixvane {

namespace {

std::string LowerExtension(const std::string& fileName) {
    const auto slash = fileName.find_last_of('/');
    const auto dot = fileName.find_last_of('.');
    // A dot before the last slash belongs to a folder: "a.b/picture" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = fileName.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

std::mutex& RegistryMutex() {
    static std::mutex mutex;
    return mutex;
}

// Built on first use, so a format can be registered at any point during start-up. Hold
// RegistryMutex while using the returned map.
std::map<std::string, TPicture::Reader>& Registry() {
    static std::map<std::string, TPicture::Reader> readers{
        {"bmp", [](auto bytes) { return std::make_shared<const TBitmap>(std::move(bytes)); }},
        {"ico", [](auto bytes) { return std::make_shared<const TOpaqueGraphic>(GraphicKind::Icon, std::move(bytes)); }},
        {"emf", [](auto bytes) { return std::make_shared<const TOpaqueGraphic>(GraphicKind::Metafile, std::move(bytes)); }},
        {"wmf", [](auto bytes) { return std::make_shared<const TOpaqueGraphic>(GraphicKind::Metafile, std::move(bytes)); }},
    };
    return readers;
}

}  // namespace

void TPicture::RegisterFileFormat(const std::string& extension, Reader reader) {
    std::lock_guard lock(RegistryMutex());
    // Replaces an earlier reader for the same extension. The key must be lower case, since
    // LoadFromFile lowers the extension before it looks it up.
    Registry()[extension] = std::move(reader);
}

void RegisterPngFormat() {
    TPicture::RegisterFileFormat("png", [](auto bytes) { return std::make_shared<const TPngImage>(std::move(bytes)); });
}

void TPicture::LoadFromFile(const std::string& fileName) {
    const std::string ext = LowerExtension(fileName);
    Reader reader;
    {
        // The reader is copied out under the lock and run after its release, so reading and
        // decoding a file does not block other loads or registrations.
        std::lock_guard lock(RegistryMutex());
        auto it = Registry().find(ext);
        if (it != Registry().end()) reader = it->second;
    }
    if (!reader) throw std::runtime_error("Unknown picture file extension (." + ext + ")");
    graphic_ = reader(ReadWholeFile(fileName));
}

void TPicture::SaveToFile(const std::string& fileName) const {
    if (graphic_) WriteWholeFile(fileName, graphic_->Bytes());
}

std::vector<std::uint8_t> ReadWholeFile(const std::string& fileName) {
    TFileStream stream(fileName, TFileStream::Mode::OpenRead);
    std::vector<std::uint8_t> bytes(stream.Remaining());
    stream.ReadBuffer(bytes.data(), bytes.size());
    return bytes;
}

void WriteWholeFile(const std::string& fileName, const std::vector<std::uint8_t>& bytes) {
    const std::string folder = NameOf(PathOf(fileName).parent_path());
    // A bare file name has no parent path; the staged file then goes in the current folder.
    TStagedFile staged(folder.empty() ? "." : folder, fileName);
    WriteStaged(staged, fileName, [&bytes](TStream& s) { s.WriteBuffer(bytes.data(), bytes.size()); }, false);
    // Must follow the write, as it puts the staged file under the final name.
    MoveStagedFile(staged, fileName);
}

}  // namespace pixvane
