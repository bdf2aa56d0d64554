#include "io/Import.h"


#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "platform/Files.h"
#include "platform/UserFiles.h"
#include "core/SceneFiles.h"
#include "platform/Leftovers.h"
#include "core/Stream.h"
#include "platform/FileStream.h"
#include "core/ShownNames.h"
#include "magick/Jpeg2000Decoder.h"
#include "icondef/IconDef.h"
#include "formats/Icns.h"
#include "formats/IccProfiles.h"
#include "formats/SvgDrawing.h"
#include "picture/Picture.h"
#include "picture/PngImage.h"

namespace fs = std::filesystem;

namespace pixvane {

namespace {

// An .icns file, which the library does not read: its largest image that
// decodes, as a PNG file for the library to read.
void DrawIcnsToPng(const std::string& input, const std::string& png) {
    constexpr std::uint64_t MaxBytes = 64u << 20;  // a full set of PNG images is a few MB
    InstallJpeg2000Decoder();
    TIcnsFile icns;
    {
        TFileStream stream(input, TFileStream::Mode::OpenRead);
        if (stream.Remaining() > MaxBytes)
            throw std::runtime_error("\"" + ShownName(input) + "\": an icns file of more than 64 MB is not read");
        try {
            icns.LoadFromStream(stream);
        } catch (const std::runtime_error& e) {
            throw std::runtime_error("\"" + ShownName(input) + "\": " + e.what());
        }
    }
    std::vector<TIcnsImage> images = ListIcnsImages(icns);
    std::stable_sort(images.begin(), images.end(), [](const TIcnsImage& a, const TIcnsImage& b) { return a.size > b.size; });
    // Images that fail are tried in turn, within a bound on all the pixels
    // tried (a file of thousands of large images that each fail at their
    // last row would otherwise cost a decode each).
    constexpr std::uint64_t MaxPixelsTried = 32u << 20;
    std::uint64_t tried = 0;
    std::string first;
    for (const TIcnsImage& image : images) {
        tried += std::min<std::uint64_t>(IcnsImagePixels(icns, image), std::uint64_t(MaxIcnsSide) * MaxIcnsSide);
        if (tried > MaxPixelsTried) break;
        try {
            const RgbaImage rgba = DecodeIcnsImage(icns, image);
            WriteWholeFile(png, EncodePng({rgba.width, rgba.height, 6, 8, rgba.pixels, {}, {}}));
            return;
        } catch (const std::runtime_error& e) {
            if (first.empty()) first = image.type + ": " + e.what();
        }
    }
    throw std::runtime_error("\"" + ShownName(input) + "\": " + (first.empty() ? "the icon holds no image" : first));
}

}  // namespace

// The pixels of an icon image as it decodes: a PNG image's header, a
// bitmap's own (its height counts the mask too).
std::uint64_t DecodedPixels(const TIconObject& image) {
    if (!image.Png.empty()) {
        const auto size = PngHeaderSize(image.Png);
        return size ? std::uint64_t(size->first) * size->second : 0;
    }
    return std::uint64_t(std::max(image.Header.biWidth, 0)) * std::uint64_t(std::abs(image.Header.biHeight / 2));
}

// The largest image of the icon file `input` (the first of the most
// pixels, as a picture of several images is loaded), alone in a new icon
// file `copy`, its PNG text and profile chunks left out (they may inflate to
// gigabytes in the library's PNG reader): the library reads that one image
// and nothing else. Throws naming the user's file when the icon cannot be
// read.
void CopyLargestIconImage(const std::string& input, const std::string& copy) {
    TIconFileHeader header;
    try {
        LoadIconFile(input, header);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error("Cannot read \"" + ShownName(input) + "\": " + e.what());
    }
    if (header.Images.empty())
        throw std::runtime_error("Cannot read \"" + ShownName(input) + "\": the icon file holds no image");
    std::size_t largest = 0;
    for (std::size_t i = 1; i < header.Images.size(); ++i)
        if (DecodedPixels(*header.Images[i]) > DecodedPixels(*header.Images[largest])) largest = i;
    TIconFileHeader one;
    one.idType = header.idType;
    auto [entry, image] = one.AddIcon();
    *entry = *header.Entries[largest];
    *image = *header.Images[largest];
    image->Entry = entry;
    if (!image->Png.empty()) {
        const std::string png = copy + ".png", stripped = copy + ".stripped.png";
        WriteWholeFile(png, image->Png);
        if (CopyPngWithoutText(png, stripped)) image->Png = ReadWholeFile(stripped);
        entry->dwBytesInRes = static_cast<std::uint32_t>(image->Png.size());
        RemoveFileQuietly(png);
        RemoveFileQuietly(stripped);
    }
    WriteFileAtomically(copy, [&one](TStream& stream) { one.SaveToStream(stream); });
}

namespace {

// The sRGB profile that pictures are converted into, written once a run
// into its private folder: the library reads profiles from files.
const std::string& SrgbProfileFile() {
    static std::mutex mutex;
    static std::string file;
    std::lock_guard lock(mutex);
    if (file.empty()) {
        const std::string path = PrivateFolder() + "srgb.icc";
        WriteWholeFile(path, RgbProfile(SrgbSpace()));
        file = path;
    }
    return file;
}

}  // namespace

std::string ImportPicture(IMagickImage& magick, const std::string& input, const std::string& work, bool toSrgb,
                          int drawnAt) {
    RemoveFileQuietly(work);
    // A picture of several images comes out as numbered files; old ones
    // would be mistaken for this picture's.
    for (const auto& stale : SceneFiles(work)) RemoveFileQuietly(stale);
    RequireRegularFile(input);
    // One look at the file itself, without waiting on it: a name looked at
    // twice may meanwhile stand for another file (a pipe). A file that
    // cannot be opened is not an empty one: the reason is said.
    {
        const TFileLook look = LookAtFile(input);
        if (look.error) throw std::runtime_error("Cannot read \"" + ShownName(input) + "\": " + std::strerror(look.error));
        const bool regular = look.regular, empty = look.empty;
        if (!regular) throw std::runtime_error("Cannot open file \"" + ShownName(input) + "\". It is not a regular file");
        if (empty) throw std::runtime_error("Cannot read \"" + ShownName(input) + "\": the file is empty");
    }
    if (IsSvgFile(input)) {
        // Drawn by librsvg, whatever the file's name, then loaded like any
        // other picture.
        const std::string drawn = NameOf(PathOf(work).replace_filename("tmpsvg.png"));
        const std::string warning = DrawSvgToPng(input, drawn, drawnAt);
        const TShownAs shown(drawn, input);
        magick.Convert({drawn, work});
        return warning;
    }
    // Other markup would reach readers of the library's that are off (its
    // scripts, say): refused here, saying what it is.
    {
        const std::vector<std::uint8_t> head = FileHead(input, 64);
        std::size_t i = head.size() >= 3 && head[0] == 0xef && head[1] == 0xbb && head[2] == 0xbf ? 3 : 0;
        while (i < head.size() && std::isspace(head[i])) ++i;
        if (i < head.size() && head[i] == '<')
            throw std::runtime_error("Cannot read \"" + ShownName(input) + "\": it is an XML or HTML document, not a picture");
    }
    if (LooksLikeIcns(FileHead(input, 4))) {
        const std::string drawn = NameOf(PathOf(work).replace_filename("tmpicns.png"));
        DrawIcnsToPng(input, drawn);
        const TShownAs shown(drawn, input);
        magick.Convert({drawn, work});
        return "";
    }
    if (LooksLikeIcon(input)) {
        static std::atomic<unsigned> counter{0};
        const std::string copy = PrivateFolder() + "icon-" + std::to_string(counter++) + ".ico";
        struct TRemove {
            const std::string& file;
            ~TRemove() { RemoveFileQuietly(file); }
        } removeCopy{copy};
        CopyLargestIconImage(input, copy);
        const TShownAs shown(copy, input);
        magick.Convert({copy, work});
        SettleSceneFiles(work, true);
        return "";
    }
    std::string warning;
    if (toSrgb) {
        try {
            magick.Convert({input, "-profile", SrgbProfileFile(), work});
        } catch (const std::runtime_error& e) {
            // A profile the colour management cannot use (cut short, not
            // of a colour space) is no reason to refuse a picture that
            // reads: its numbers are taken as sRGB, as without --srgb.
            std::string reason = e.what();
            for (char& c : reason) c = char(std::tolower(static_cast<unsigned char>(c)));
            if (reason.find("profile") == std::string::npos && reason.find("transform") == std::string::npos) throw;
            magick.Convert({input, work});
            warning = "the colour profile of \"" + ShownName(input) + "\" cannot be used (" + e.what() +
                      "); its colours are taken as sRGB";
        }
    } else {
        magick.Convert({input, work});
    }
    SettleSceneFiles(work, false);
    return warning;
}

}  // namespace pixvane
