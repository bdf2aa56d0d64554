#include "io/IconFiles.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "platform/UserFiles.h"
#include "core/Stream.h"
#include "platform/FileStream.h"
#include "magick/Jpeg2000Decoder.h"
#include "icondef/IconDef.h"
#include "formats/Icns.h"
#include "picture/PngImage.h"
#include "picture/SmallPng.h"

namespace pixvane {

namespace {

// Pixels of all the images of an icon file drawn at most: a full .icns set
// holds about 1.8 million; the largest .ICO Pixvane writes (every size from
// 1 to 256 in all four depths and as PNG) about 28 million.
constexpr std::size_t MaxIconPixels = 32u << 20;

// Counts an image's pixels against the bound of all that are drawn.
void CountPixels(std::size_t& pixels, std::size_t more) {
    pixels += more;
    if (pixels > MaxIconPixels)
        throw std::runtime_error("the icon's images hold more than " + std::to_string(MaxIconPixels >> 20) +
                                 " million pixels in all, more than Pixvane reads");
}

TReadIcon ReadIcns(const std::string& file) {
    InstallJpeg2000Decoder();
    TIcnsFile icns;
    LoadIconFile(file, icns);
    TReadIcon read;
    std::size_t pixels = 0;
    for (const TIcnsImage& image : ListIcnsImages(icns)) {
        const std::string index = std::to_string(read.images.size());
        // By what the image holds, not what its type promises: a PNG of
        // 1024 pixels a side under a 16-pixel type counts as what it is.
        CountPixels(pixels, std::size_t(std::min<std::uint64_t>(IcnsImagePixels(icns, image), MaxIcnsSide * MaxIcnsSide)));
        try {
            read.images.push_back(DrawnRgba(DecodeIcnsImage(icns, image), image.storage == IcnsStorage::Png));
        } catch (const std::runtime_error& e) {
            throw std::runtime_error("image " + index + " (" + image.type + "): " + e.what());
        }
        const TDrawnImage& d = read.images.back();
        const std::string size = std::to_string(d.width) + "x" + std::to_string(d.height);
        read.lines.push_back(index + ": " + image.type + ", " + size + ", " + IcnsStorageName(image.storage) + ", " +
                             std::to_string(image.bytes) + " bytes, " +
                             (d.transparent ? "transparent pixels" : "no transparent pixels"));
        read.labels.push_back("#" + index + "  " + image.type + "  " + size + " " + IcnsStorageName(image.storage));
        read.names.push_back(size + "-" + image.type);
    }
    return read;
}

TReadIcon ReadIco(const std::string& file) {
    TIconFileHeader header;
    LoadIconFile(file, header);
    return ReadIcon(header);
}

}  // namespace

TReadIcon ReadIcon(const TIconFileHeader& header) {
    TReadIcon read;
    std::size_t pixels = 0;
    for (std::size_t i = 0; i < header.Images.size(); ++i) {
        try {
            read.images.push_back(DrawIconImage(*header.Images[i]));
        } catch (const std::runtime_error& e) {
            throw std::runtime_error("image " + std::to_string(i) + ": " + e.what());
        }
        CountPixels(pixels, std::size_t(read.images.back().width) * read.images.back().height);
        const TDrawnImage& d = read.images.back();
        char line[200];
        std::snprintf(line, sizeof line, "%zu: %dx%d, %d bits, %d colours, %u bytes, %s, %s", i, d.width, d.height,
                      d.bits, d.colors, header.Entries[i]->dwBytesInRes, d.png ? "PNG" : "bitmap",
                      d.transparent ? "transparent pixels" : "no transparent pixels");
        read.lines.push_back(line);
        const std::string size = std::to_string(d.width) + "x" + std::to_string(d.height);
        read.labels.push_back("#" + std::to_string(i) + "  " + size + "  " + std::to_string(d.bits) + "-bit " +
                              (d.png ? "PNG" : "bitmap"));
        read.names.push_back(size + "-" + std::to_string(d.bits));
    }
    return read;
}

namespace {

// What a file that is no icon file holds, from its first bytes: " (it is a
// PNG picture)", or nothing when that is not known.
std::string WhatItIs(const std::vector<std::uint8_t>& head) {
    const std::string text(head.begin(), head.end());
    const struct {
        const char* start;
        const char* kind;
    } kinds[] = {{"\x89PNG", "a PNG picture"}, {"\xff\xd8\xff", "a JPEG picture"}, {"GIF8", "a GIF picture"},
                 {"BM", "a BMP picture"},      {"II*", "a TIFF picture"},            {"MM", "a TIFF picture"},
                 {"%PDF", "a PDF document"},   {"<svg", "an SVG drawing"},
                 {"<?xml", "an XML file"}};
    for (const auto& k : kinds)
        if (text.rfind(k.start, 0) == 0) return std::string(" (it is ") + k.kind + ")";
    if (text.rfind("RIFF", 0) == 0 && text.size() >= 12) {
        if (text.substr(8, 4) == "ACON") return " (it is an animated cursor)";
        if (text.substr(8, 4) == "WEBP") return " (it is a WebP picture)";
    }
    return "";
}

enum class IconKind { Ico, Cursor, Icns };

// Either kind of icon file, told apart by its content; throws for any
// other file.
IconKind IconKindOf(const std::string& path) {
    RequireRegularFile(path);
    std::vector<std::uint8_t> head(12);
    {
        TFileStream stream(path, TFileStream::Mode::OpenRead);
        head.resize(std::min<std::uint64_t>(head.size(), stream.Remaining()));
        stream.ReadBuffer(head.data(), head.size());
    }
    if (LooksLikeIcns(head)) return IconKind::Icns;
    if (head.size() < 4 || head[0] != 0 || head[1] != 0 || (head[2] != 1 && head[2] != 2) || head[3] != 0)
        throw std::runtime_error("not an icon file (.ico or .icns)" + WhatItIs(head));
    return head[2] == 1 ? IconKind::Ico : IconKind::Cursor;
}

std::string SizeName(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

}  // namespace

TReadIcon ReadIconFile(const std::string& path) {
    return IconKindOf(path) == IconKind::Icns ? ReadIcns(path) : ReadIco(path);
}

bool IsIconFile(const std::string& path) {
    try {
        // A cursor is a picture to render, not an icon to edit.
        return IconKindOf(path) != IconKind::Cursor;
    } catch (const std::exception&) {
        return false;
    }
}

TIconImages ReadIconImages(const std::string& path) {
    TIconImages read;
    const IconKind kind = IconKindOf(path);
    // A cursor's entries hold its hot spot where an icon's hold colour
    // planes and depth: kept as they are, they would be nonsense in an icon.
    if (kind == IconKind::Cursor) throw std::runtime_error("it is a cursor, not an icon to edit");
    if (kind != IconKind::Icns) {
        LoadIconFile(path, read.header);
        read.drawn = ReadIcon(read.header).images;
        return read;
    }
    InstallJpeg2000Decoder();
    TIcnsFile icns;
    LoadIconFile(path, icns);
    const std::vector<TIcnsImage> images = ListIcnsImages(icns);
    // PNG images first: where a size comes twice, the one stored as PNG is
    // the one kept as it is.
    std::vector<const TIcnsImage*> order;
    for (const TIcnsImage& image : images)
        if (image.storage == IcnsStorage::Png) order.push_back(&image);
    for (const TIcnsImage& image : images)
        if (image.storage != IcnsStorage::Png) order.push_back(&image);
    std::size_t pixels = 0;
    std::vector<int> sides;
    for (const TIcnsImage* image : order) {
        CountPixels(pixels, std::size_t(std::min<std::uint64_t>(IcnsImagePixels(icns, *image), MaxIcnsSide * MaxIcnsSide)));
        RgbaImage rgba;
        try {
            rgba = DecodeIcnsImage(icns, *image);
        } catch (const std::runtime_error& e) {
            throw std::runtime_error("image " + image->type + ": " + e.what());
        }
        const std::string name = SizeName(rgba.width, rgba.height) + " " + image->type;
        if (rgba.width != rgba.height || rgba.width > 256) {
            read.leftOut.push_back(name + " (an .ico holds images of at most 256 pixels square)");
            continue;
        }
        if (std::find(sides.begin(), sides.end(), rgba.width) != sides.end()) {
            read.leftOut.push_back(name + " (another image of that size is kept)");
            continue;
        }
        sides.push_back(rgba.width);
        // An .ico's PNG images are RGBA at 8 bits a sample, as Windows
        // reads them: others are stored anew in that layout.
        std::vector<std::uint8_t> png = icns.Elements[image->element].Data;
        const bool rgba8 = image->storage == IcnsStorage::Png && png.size() > 25 && png[24] == 8 && png[25] == 6;
        if (!rgba8) png = EncodeSmallestPng(rgba, true);
        auto [entry, stored] = read.header.AddIcon();
        stored->InitFromPng(*entry, rgba.width, std::move(png));
        read.drawn.push_back(DrawnRgba(std::move(rgba), true));
    }
    return read;
}

}  // namespace pixvane
