// Every platform's icons from one picture: the files `pixvane set` writes,
// and the .ico and .icns files that `pixvane icon` writes, made from
// renditions rendered once each.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "formats/IconDraw.h"
#include "icondef/IconDef.h"
#include "picture/Picture.h"
#include "picture/SmallPng.h"

namespace pixvane {

// Renditions by (kind, pixels square).
using TRendered = std::map<std::pair<ConversionKind, int>, TPicture>;
// Renders the (kind, size) pairs asked for, each once however often asked.
// `mainPicture`: from the main picture whatever --source names for a size
// (the maskable icons' inner images, which are no icon of that size).
using TRender = std::function<TRendered(const std::vector<std::pair<ConversionKind, int>>&, bool mainPicture)>;

// The PNG files of renditions (IconPng), each made once however often it
// is stored, and once for both uses where the pixels take RGBA anyway.
class TPngFiles {
public:
    explicit TPngFiles(const TRendered& rendered, TPngEffort effort = TPngEffort::Quick)
        : rendered_(rendered), effort_(effort) {}
    // Makes these (size, inIconFile) files ahead, on both cores.
    void Prepare(const std::vector<std::pair<int, bool>>& wanted);
    const std::vector<std::uint8_t>& Of(int size, bool inIconFile);
    // The rendition's pixels, straight RGBA, decoded once.
    const RgbaImage& Pixels(int size);

private:
    std::pair<int, bool> Key(int size, bool inIconFile);
    const TRendered& rendered_;
    const TPngEffort effort_;
    std::map<std::pair<int, bool>, std::vector<std::uint8_t>> made_;
    std::map<int, bool> rgbaAnyway_;
    struct Decoded {
        std::once_flag once;
        RgbaImage image;
    };
    std::map<int, std::unique_ptr<Decoded>> decoded_;
};

// One image of an .ico to render: pixels square, and bits per pixel (32,
// 24, 8, 4) of a bitmap, or stored as PNG.
struct TIcoImage {
    int size = 0;
    int bits = 32;
    bool png = false;
    bool operator==(const TIcoImage&) const = default;
};

// The images of these rows (bits per pixel) and sizes, and PNG images of
// pngSizes.
std::vector<TIcoImage> IcoImages(const std::vector<int>& depths, const std::vector<int>& sizes,
                                 const std::vector<int>& pngSizes);

// The images an edit of `old` renders for these sizes: each size in the
// kinds `old` holds it in (a PNG image, or a bitmap of 32, 24, 8 or 4 bits),
// a 32-bit bitmap where it holds none; and PNG images of pngSizes.
std::vector<TIcoImage> IcoImagesAsIn(const TIconFileHeader& old, const std::vector<int>& sizes,
                                     const std::vector<int>& pngSizes);

// Appends the images of `old` that none of `images` replaces (the same
// size and bits per pixel), as they are stored, and puts all in order.
void KeepUnreplaced(TIconFileHeader& header, const TIconFileHeader& old, const std::vector<TIcoImage>& images);

// The renditions those images need, and the icon made of them, in the
// order Pixvane writes images (OrderImages): PNG images first, then each
// row, as the window's grid, each largest first.
std::vector<std::pair<ConversionKind, int>> IcoRenditions(const std::vector<TIcoImage>& images);
TIconFileHeader IcoHeader(const std::vector<TIcoImage>& images, const TRendered& rendered, TPngFiles& pngs);
std::vector<std::uint8_t> IcoFile(const std::vector<TIcoImage>& images, const TRendered& rendered, TPngFiles& pngs);
std::vector<std::uint8_t> IcoFile(TIconFileHeader& header);

// An .icns file of 32-bit renditions of these sizes, under their macOS
// types: 16 and 32 as run-length RGB with an 8-bit mask (is32 and s8mk,
// il32 and l8mk), which Finder's smallest views draw right; the others,
// and the @2x forms, as PNG.
std::vector<std::uint8_t> IcnsFile(const std::vector<int>& sizes, TPngFiles& pngs);

enum class Platform { Windows, MacOs, Linux, Web };

struct TSetFile {
    std::string path;  // relative to the set's folder, "/" between folders
    std::vector<std::uint8_t> bytes;
};

// What the web platform's manifest says of the site, and what its opaque
// icons are drawn over.
struct TWebSettings {
    std::string title;                // the manifest's name and short_name (UTF-8)
    Rgb background{255, 255, 255};    // under the touch and maskable icons; background_color
    Rgb theme{255, 255, 255};         // theme_color
};

// The sizes a set of these platforms renders, each once.
std::vector<int> IconSetSizes(const std::vector<Platform>& platforms);

// The files of each platform's icons named `name`, from a picture whose
// smaller side is `side` pixels: sizes over twice that are left out (and
// listed in `leftOut`, largest last). `svg` is the picture's own drawing,
// when it is one: the freedesktop tree keeps it as its scalable icon, and
// the web as its favicon. Icons that may not be transparent (Apple's touch
// icon, the maskable icons) are drawn over web.background. `notWritten`,
// where given, lists the files of the sizes left out: those a larger
// picture's set of the same name has.
std::vector<TSetFile> IconSetFiles(const std::vector<Platform>& platforms, const std::string& name, int side,
                                   const TRender& render, const std::vector<std::uint8_t>& svg,
                                   const TWebSettings& web, std::vector<int>& leftOut,
                                   TPngEffort effort = TPngEffort::Quick, std::vector<std::string>* notWritten = nullptr);

}  // namespace pixvane
