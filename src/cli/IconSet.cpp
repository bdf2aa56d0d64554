/*
 * Turns lists of wanted images into the bytes of .ico, .icns, PNG, manifest and HTML files, in two
 * passes: the first names the (kind, size) renditions needed, the second takes them from the
 * rendered map and encodes them. IconSetFiles runs the whole path for a set of platforms;
 * IcoRenditions, IcoHeader and IcnsFile are steps a caller can also use alone. TPngFiles stands
 * between renditions and files and keeps decoded pixels and encoded PNGs; it holds only a
 * reference to the map, which must outlive it. Both passes must agree: a rendition used but not
 * asked for ends in a logic_error.
 */
#include "cli/IconSet.h"

#include "core/Progress.h"

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <set>
#include <stdexcept>

#include "core/Stream.h"
#include "formats/Icns.h"
#include "picture/PngImage.h"
#include "picture/SmallPng.h"
#include "render/IconAssembly.h"

namespace pixvane {

namespace {

// The grid's row of bitmaps of these bits per pixel.
int RowOf(int bits) {
    // Rows run from 1 to IconRows inclusive, so the tables are indexed by the row itself and entry
    // 0 is not looked at.
    for (int r = 1; r <= IconRows; ++r)
        if (IconBitCounts[r] == bits) return r;
    throw std::logic_error("no row of that depth");
}

// The reference points into the map and lasts as long as its entry. A pair not found means that
// the list of wanted renditions and the code using them have come apart, which is a programming
// error and not the user's.
const TPicture& RenditionOf(const TRendered& rendered, ConversionKind kind, int size) {
    const auto found = rendered.find({kind, size});
    if (found == rendered.end()) throw std::logic_error("a rendition was not rendered");
    return found->second;
}

std::vector<std::uint8_t> BytesOf(const std::function<void(TStream&)>& write) {
    TMemoryStream memory;
    write(memory);
    return memory.Bytes();
}

// The picture drawn over an opaque background, as an alpha-blended icon
// image is drawn: for icons that may not be transparent.
std::vector<std::uint8_t> Flattened(const TPicture& picture, Rgb background, TPngEffort effort) {
    const TDrawnImage drawn = DrawnRgba(picture.Graphic()->Display(), true);
    RgbaImage flat{drawn.width, drawn.height, {}};
    flat.pixels.reserve(std::size_t(drawn.width) * drawn.height * 4);
    for (int y = 0; y < drawn.height; ++y)
        for (int x = 0; x < drawn.width; ++x) {
            const Rgb over = drawn.Over(x, y, background);
            // Over has already mixed the picture with the background, so alpha is 255 throughout
            // and nothing behind the icon can show.
            flat.pixels.insert(flat.pixels.end(), {over[0], over[1], over[2], 255});
        }
    return EncodePngImage(flat, false, effort);
}

// How far from the centre the picture reaches, as a share of its side:
// the farthest corner of a pixel that is not wholly transparent (a disc
// filling the square reaches about 0.5, a filled square 0.71); 0 for none.
double Reach(const RgbaImage& image) {
    const TDrawnImage drawn = DrawnRgba(image, true);
    const std::vector<std::uint8_t> rgba = drawn.Rgba();
    // Coordinates here are pixel edges, not pixel centres: for a width of 32 the centre is 16,
    // between pixels 15 and 16.
    const double cx = drawn.width / 2.0, cy = drawn.height / 2.0;
    double farthest = 0;
    for (int y = 0; y < drawn.height; ++y)
        for (int x = 0; x < drawn.width; ++x) {
            if (rgba[(std::size_t(y) * drawn.width + x) * 4 + 3] == 0) continue;
            // Pixel x covers x to x + 1, and its edge farther from the centre counts. With a width
            // of 32, pixel 0 gives max(16, 15) = 16 and pixel 31 gives max(15, 16) = 16, so both
            // sides measure alike.
            const double dx = std::max(std::abs(x - cx), std::abs(x + 1 - cx)),
                         dy = std::max(std::abs(y - cy), std::abs(y + 1 - cy));
            // Squares are compared and the one root is taken at the end. A filled 32-pixel square
            // gives 16² + 16² = 512, whose root 22.6 over 32 is 0.71.
            farthest = std::max(farthest, dx * dx + dy * dy);
        }
    return std::sqrt(farthest) / std::max(drawn.width, drawn.height);
}

// A maskable icon of `side` pixels: opaque, `inner` (a smaller rendition)
// centred over the background, so that the mask a platform cuts (any
// shape holding the central circle of 40 % of the side's radius) cuts
// nothing of the picture.
std::vector<std::uint8_t> Maskable(const TPicture& inner, int side, Rgb background, TPngEffort effort) {
    const TDrawnImage drawn = DrawnRgba(inner.Graphic()->Display(), true);
    RgbaImage icon{side, side, {}};
    icon.pixels.resize(std::size_t(side) * side * 4);
    for (std::size_t i = 0; i < icon.pixels.size(); i += 4) {
        std::copy(background.begin(), background.end(), icon.pixels.begin() + std::ptrdiff_t(i));
        icon.pixels[i + 3] = 255;
    }
    // The inner picture must be no larger than `side`, or the offsets turn negative and the copy
    // below leaves the buffer; innerSide in IconSetFiles clamps to that. An odd remainder goes
    // right and below: 107 in 192 starts at 42 and leaves 43.
    const int left = (side - drawn.width) / 2, top = (side - drawn.height) / 2;
    for (int y = 0; y < drawn.height; ++y)
        for (int x = 0; x < drawn.width; ++x) {
            const Rgb over = drawn.Over(x, y, background);
            // Only the three colour bytes are written; the alpha of 255 set by the fill above
            // stays.
            std::copy(over.begin(), over.end(), icon.pixels.begin() + std::ptrdiff_t((std::size_t(top + y) * side + left + x) * 4));
        }
    return EncodePngImage(icon, false, effort);
}

// "#336699".
std::string HexColour(Rgb colour) {
    // Room for "#", six digits and the closing zero.
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", colour[0], colour[1], colour[2]);
    return text;
}

// Text as a JSON string, quotes included.
std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, the bytes of UTF-8 letters are negative and would pass for control
        // characters below 0x20; as unsigned they fall through and are copied unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') out += std::string("\\") + c;
        else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else out += c;
    }
    return out + "\"";
}

}  // namespace

// The order is PNG images first, then depth by depth, each with all sizes: depths {32, 8}, sizes
// {32, 16} and PNG {256} give 256 PNG, 32 and 16 at 32 bits, then 32 and 16 at 8 bits. Repeated
// input gives repeated images.
std::vector<TIcoImage> IcoImages(const std::vector<int>& depths, const std::vector<int>& sizes,
                                 const std::vector<int>& pngSizes) {
    std::vector<TIcoImage> images;
    for (int n : pngSizes) images.push_back({n, 32, true});
    for (int bits : depths)
        for (int n : sizes) images.push_back({n, bits, false});
    return images;
}

std::vector<std::pair<ConversionKind, int>> IcoRenditions(const std::vector<TIcoImage>& images) {
    // A bitmap needs its row's rendition and its mask; the renderer renders
    // what is asked twice once.
    std::vector<std::pair<ConversionKind, int>> wanted;
    // A PNG image carries its transparency in its own alpha, so it asks for no mask. A 256 PNG
    // with 32-pixel bitmaps of 32 and 8 bits gives five pairs, among them (kindMask, 32) twice.
    for (const TIcoImage& image : images) {
        if (image.png) {
            wanted.emplace_back(kindAlpha, image.size);
            continue;
        }
        wanted.emplace_back(IconKinds[RowOf(image.bits)], image.size);
        wanted.emplace_back(kindMask, image.size);
    }
    return wanted;
}

std::vector<TIcoImage> IcoImagesAsIn(const TIconFileHeader& old, const std::vector<int>& sizes,
                                     const std::vector<int>& pngSizes) {
    // The PNG images go in first so that the search for duplicates below sees them too.
    std::vector<TIcoImage> images = IcoImages({}, {}, pngSizes);
    for (int n : sizes) {
        const std::size_t before = images.size();
        for (std::size_t i = 0; i < old.Images.size(); ++i) {
            const int bits = ImageBits(*old.Images[i]);
            const TIcoImage kind{n, bits, !old.Images[i]->Png.empty()};
            // A bitmap counts only with a depth that RowOf finds a row for; a PNG image counts at
            // any depth. An old 1-bit bitmap is therefore not rendered anew, and KeepUnreplaced
            // later carries it over as it is stored.
            const bool drawable = kind.png || bits == 32 || bits == 24 || bits == 8 || bits == 4;
            if (EntrySide(old.Entries[i]->bWidth) == n && EntrySide(old.Entries[i]->bHeight) == n && drawable &&
                std::find(images.begin(), images.end(), kind) == images.end())
                images.push_back(kind);
        }
        if (images.size() == before) images.push_back({n, 32, false});
    }
    return images;
}

void KeepUnreplaced(TIconFileHeader& header, const TIconFileHeader& old, const std::vector<TIcoImage>& images) {
    for (std::size_t i = 0; i < old.Images.size(); ++i) {
        const int width = EntrySide(old.Entries[i]->bWidth), height = EntrySide(old.Entries[i]->bHeight);
        // Whether an image is PNG or bitmap is left out of the comparison: a new 256-pixel PNG of
        // 32 bits also replaces an old 256-pixel bitmap of 32 bits. An old image that is not
        // square matches none and is kept.
        const bool replaced = std::any_of(images.begin(), images.end(), [&](const TIcoImage& image) {
            return image.size == width && image.size == height && image.bits == ImageBits(*old.Images[i]);
        });
        if (!replaced) CopyIcon(header, old, i);
    }
    // Needed after the copying, which adds old images without regard to their place among the new
    // ones.
    OrderImages(header);
}

const RgbaImage& TPngFiles::Pixels(int size) {
    // Found without a change to the map where Prepare made the entry: its
    // two cores only read it.
    auto at = decoded_.find(size);
    if (at == decoded_.end()) at = decoded_.emplace(size, std::make_unique<Decoded>()).first;
    // Held through a pointer because a once_flag can be neither copied nor moved.
    Decoded& decoded = *at->second;
    // Both cores may want the same size, once for an icon file and once for a file of its own; the
    // second waits here until the first has decoded it. If decoding throws, the flag stays unset
    // and the next call tries again.
    std::call_once(decoded.once, [&] { decoded.image = RenditionOf(rendered_, kindAlpha, size).Graphic()->Display(); });
    return decoded.image;
}

// The second half of the key says whether the PNG is made as for an icon file. A file of its own
// whose pixels are stored as RGBA anyway gets the same key, so that one encoding serves both uses.
// This may decode the size and changes rgbaAnyway_, so it must not run on two threads at once.
std::pair<int, bool> TPngFiles::Key(int size, bool inIconFile) {
    if (inIconFile) return {size, true};
    auto [at, added] = rgbaAnyway_.try_emplace(size);
    if (added) at->second = StoredAsRgbaAnyway(Pixels(size));
    return {size, at->second};
}

// Works in three stages: the keys and the decoding slots are set up on the calling thread, the
// cores then encode without adding to a map, and the results are stored at the end. Files already
// made are skipped, as are requests that come to the same key.
void TPngFiles::Prepare(const std::vector<std::pair<int, bool>>& wanted) {
    std::vector<std::pair<int, bool>> keys;
    for (const auto& [size, inIconFile] : wanted) {
        const auto key = Key(size, inIconFile);
        if (!made_.count(key) && std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
    // The largest first, so that the two cores finish together.
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // Sized in full beforehand: each job writes only the slot of its own index, so the cores need
    // no lock.
    std::vector<std::vector<std::uint8_t>> files(keys.size());
    // Each size decoded once, by whichever core comes to it first.
    for (const auto& key : keys)
        if (!decoded_.count(key.first)) decoded_.emplace(key.first, std::make_unique<Decoded>());
    SetProgress("Compressing the PNG images", 0, int(keys.size()));
    OnBothCores(keys.size(), [&](std::size_t i) {
        files[i] = EncodePngImage(Pixels(keys[i].first), keys[i].second, effort_);
        StepDone();
    });
    // The map is filled here and not by the jobs, since two threads may not insert into it at
    // once.
    for (std::size_t i = 0; i < keys.size(); ++i) made_[keys[i]] = std::move(files[i]);
}

// Prepare only saves time: a file it has not made is encoded here, on the calling thread. The
// reference stays good while other files are added, because a std::map does not move its entries.
const std::vector<std::uint8_t>& TPngFiles::Of(int size, bool inIconFile) {
    const auto key = Key(size, inIconFile);
    auto [at, added] = made_.try_emplace(key);
    if (added) at->second = EncodePngImage(Pixels(size), key.second, effort_);
    return at->second;
}

TIconFileHeader IcoHeader(const std::vector<TIcoImage>& images, const TRendered& rendered, TPngFiles& pngs) {
    TIconFileHeader header;
    for (const TIcoImage& image : images) {
        if (image.png) {
            auto [entry, stored] = header.AddIcon();
            // `true` asks for the PNG in the form used inside icon files, which may differ from
            // the file of its own of the same size.
            stored->InitFromPng(*entry, image.size, pngs.Of(image.size, true));
            continue;
        }
        const int row = RowOf(image.bits);
        // The picks must mirror IcoRenditions: the kind of the row and the mask, both at the
        // image's size.
        AddSizedIcon(header, row, image.size, RenditionOf(rendered, IconKinds[row], image.size),
                     RenditionOf(rendered, kindMask, image.size));
    }
    // The PNG images come first in the file, as other writers put them
    // (and as GNOME's reader needs them).
    OrderImages(header);
    return header;
}

std::vector<std::uint8_t> IcoFile(TIconFileHeader& header) {
    return BytesOf([&header](TStream& stream) { header.SaveToStream(stream); });
}

std::vector<std::uint8_t> IcoFile(const std::vector<TIcoImage>& images, const TRendered& rendered, TPngFiles& pngs) {
    TIconFileHeader header = IcoHeader(images, rendered, pngs);
    return IcoFile(header);
}


std::vector<std::uint8_t> IcnsFile(const std::vector<int>& sizes, TPngFiles& pngs) {
    TIcnsFile icns;
    // The loop runs over the table of types, not over the sizes, so one size can fill several
    // elements, such as a plain icon and the @2x form of half its size. A size that no type has
    // adds nothing.
    for (const TIcnsPngType& type : IcnsPngTypes) {
        if (std::find(sizes.begin(), sizes.end(), type.pixels) == sizes.end()) continue;
        const std::string name = type.type;
        // The test is on the type and not on the pixels: a @2x type of 32 pixels still goes on to
        // be stored as PNG. Colour and mask are two elements here, both taken from the same
        // decoded pixels.
        if (name == "icp4" || name == "icp5") {
            const RgbaImage& pixels = pngs.Pixels(type.pixels);
            icns.Elements.push_back({name == "icp4" ? "is32" : "il32", PackIcnsRgb(pixels)});
            icns.Elements.push_back({name == "icp4" ? "s8mk" : "l8mk", IcnsMask(pixels)});
            continue;
        }
        icns.Elements.push_back({name, pngs.Of(type.pixels, true)});
    }
    return BytesOf([&icns](TStream& stream) { icns.SaveToStream(stream); });
}

namespace {

// 256 is not among the Windows sizes because it is stored as PNG and not as a bitmap; IconSetSizes
// and IconSetFiles each add it on their own.
const std::vector<int> WindowsSizes{16, 20, 24, 32, 40, 48, 64, 96}, MacOsSizes{16, 32, 64, 128, 256, 512, 1024},
    LinuxSizes{16, 22, 24, 32, 48, 64, 128, 256, 512};

}  // namespace

std::vector<int> IconSetSizes(const std::vector<Platform>& platforms) {
    std::set<int> sizes;
    for (Platform p : platforms) {
        // The last list is the web's: 16, 32 and 48 for the favicon, 180 for the touch icon, 192
        // and 512 for the manifest. IconSetFiles names the same numbers again, so a change belongs
        // in both.
        const std::vector<int> of = p == Platform::Windows ? WindowsSizes
                                    : p == Platform::MacOs ? MacOsSizes
                                    : p == Platform::Linux ? LinuxSizes
                                                           : std::vector<int>{16, 32, 48, 180, 192, 512};
        sizes.insert(of.begin(), of.end());
        if (p == Platform::Windows) sizes.insert(256);
    }
    return {sizes.begin(), sizes.end()};
}

std::vector<TSetFile> IconSetFiles(const std::vector<Platform>& platforms, const std::string& name, int side,
                                   const TRender& render, const std::vector<std::uint8_t>& svg,
                                   const TWebSettings& web, std::vector<int>& leftOut, TPngEffort effort,
                                   std::vector<std::string>* notWritten) {
    auto has = [&platforms](Platform p) { return std::find(platforms.begin(), platforms.end(), p) != platforms.end(); };
    // A picture gives sizes up to twice its own; larger images would only
    // be blurred copies of smaller ones.
    std::set<int> left;
    // A side of 100 allows up to 200 pixels: 192 is kept, 256 is left out.
    auto fits = [side](int n) { return n <= 2 * side; };
    // A platform not asked for gives an empty list and leaves `left` alone, so loops over these
    // lists further down need no test of their own for the platform.
    auto fitting = [&](Platform platform, const std::vector<int>& sizes) {
        std::vector<int> kept;
        if (!has(platform)) return kept;
        for (int n : sizes) {
            if (fits(n)) kept.push_back(n);
            else left.insert(n);
        }
        return kept;
    };
    // The Windows 10 and 11 set, as `icon --modern` writes it.
    const std::vector<int> icoDepths{32}, icoSizes = fitting(Platform::Windows, WindowsSizes),
                           icoPng = fitting(Platform::Windows, {256});
    // These sizes must include each number in the iconset table below, whose files are made from
    // the same renditions.
    const std::vector<int> icnsSizes = fitting(Platform::MacOs, MacOsSizes);
    // Apple's iconset: the name of each size and its double.
    const std::vector<std::pair<std::string, int>> iconset{
        {"icon_16x16.png", 16},   {"icon_16x16@2x.png", 32},   {"icon_32x32.png", 32},    {"icon_32x32@2x.png", 64},
        {"icon_128x128.png", 128}, {"icon_128x128@2x.png", 256}, {"icon_256x256.png", 256}, {"icon_256x256@2x.png", 512},
        {"icon_512x512.png", 512}, {"icon_512x512@2x.png", 1024}};
    // The unfiltered list, kept beside the filtered one to name the files of sizes that do not
    // fit.
    const std::vector<int>& hicolorSizes = LinuxSizes;
    const std::vector<int> hicolor = fitting(Platform::Linux, hicolorSizes);
    const std::vector<int> favicon = fitting(Platform::Web, {16, 32, 48}), webSizes = fitting(Platform::Web, {180, 192, 512});

    std::vector<std::pair<ConversionKind, int>> wanted;
    auto want = [&wanted](const std::vector<std::pair<ConversionKind, int>>& more) {
        wanted.insert(wanted.end(), more.begin(), more.end());
    };
    auto alpha = [](const std::vector<int>& sizes) {
        std::vector<std::pair<ConversionKind, int>> w;
        for (int n : sizes) w.emplace_back(kindAlpha, n);
        return w;
    };
    const std::vector<TIcoImage> icoImages = IcoImages(icoDepths, icoSizes, icoPng),
                                 faviconImages = IcoImages(icoDepths, favicon, {});
    // The lists overlap, as with 32 pixels for Windows and the web; that costs nothing, since the
    // renderer makes each pair once.
    if (has(Platform::Windows)) want(IcoRenditions(icoImages));
    if (has(Platform::MacOs)) want(alpha(icnsSizes));
    if (has(Platform::Linux)) want(alpha(hicolor));
    if (has(Platform::Web)) {
        want(IcoRenditions(faviconImages));
        want(alpha(webSizes));
    }
    leftOut.assign(left.begin(), left.end());
    // The files of the sizes left out, which a larger picture's set has.
    if (notWritten) {
        notWritten->clear();
        if (has(Platform::MacOs))
            for (const auto& [file, n] : iconset)
                if (!fits(n)) notWritten->push_back(name + ".iconset/" + file);
        if (has(Platform::Linux))
            for (int n : hicolorSizes)
                if (!fits(n))
                    notWritten->push_back("hicolor/" + std::to_string(n) + "x" + std::to_string(n) + "/apps/" + name + ".png");
        // With a side of 100 the limit is 200, so the web adds icon-512.png and
        // icon-512-maskable.png here and nothing else.
        if (has(Platform::Web)) {
            if (!fits(180)) notWritten->push_back("apple-touch-icon.png");
            for (int n : {192, 512})
                if (!fits(n)) {
                    notWritten->push_back("icon-" + std::to_string(n) + ".png");
                    notWritten->push_back("icon-" + std::to_string(n) + "-maskable.png");
                }
        }
    }
    // One call for all platforms. `false` lets a size come from the picture --source names for it.
    const TRendered rendered = render(wanted, false);

    std::vector<TSetFile> files;
    // Must be declared after `rendered`, which it refers to.
    TPngFiles pngs(rendered, effort);
    // Every PNG file of the set at once, on both cores.
    std::vector<std::pair<int, bool>> ahead;
    if (has(Platform::Windows))
        for (int n : icoPng) ahead.emplace_back(n, true);
    for (int n : icnsSizes)
        if (n != 16) ahead.emplace_back(n, true);  // 16 is run-length coded
    // The table is not filtered by platform as the lists are, hence the test.
    if (has(Platform::MacOs))
        for (const auto& [file, n] : iconset)
            if (fits(n)) ahead.emplace_back(n, false);
    for (int n : hicolor) ahead.emplace_back(n, false);
    // 180 is left out because the touch icon is flattened and encoded by itself, not taken from
    // `pngs`.
    for (int n : webSizes)
        if (n != 180) ahead.emplace_back(n, false);
    pngs.Prepare(ahead);
    auto png = [&pngs](int n) { return pngs.Of(n, false); };
    // An .ico without images is not written: with a side of 7 even 16 pixels are over the limit.
    if (has(Platform::Windows) && !(icoSizes.empty() && icoPng.empty()))
        files.push_back({name + ".ico", IcoFile(icoImages, rendered, pngs)});
    if (has(Platform::MacOs) && !icnsSizes.empty()) {
        files.push_back({name + ".icns", IcnsFile(icnsSizes, pngs)});
        for (const auto& [file, n] : iconset)
            if (fits(n)) files.push_back({name + ".iconset/" + file, png(n)});
    }
    if (has(Platform::Linux)) {
        for (int n : hicolor)
            files.push_back({"hicolor/" + std::to_string(n) + "x" + std::to_string(n) + "/apps/" + name + ".png", png(n)});
        // The drawing has no size to exceed, so it is written even where no PNG size fits.
        if (!svg.empty()) files.push_back({"hicolor/scalable/apps/" + name + ".svg", svg});
    }
    // A page's tags and manifest without an icon to name are no web set: a
    // picture too small for the favicon makes none, as for the others.
    if (has(Platform::Web) && !(favicon.empty() && svg.empty())) {
        if (!favicon.empty()) files.push_back({"favicon.ico", IcoFile(faviconImages, rendered, pngs)});
        if (!svg.empty()) files.push_back({"favicon.svg", svg});
        if (fits(180))
            files.push_back({"apple-touch-icon.png", Flattened(RenditionOf(rendered, kindAlpha, 180), web.background, effort)});
        // The maskable icons hold the picture inside the circle every mask
        // keeps: smaller as the picture reaches further out.
        std::vector<int> maskable;
        for (int n : {192, 512})
            if (fits(n)) maskable.push_back(n);
        // The sizes ascend, so back() is the largest and shows the outline most finely. The reach
        // is a share of the side and so serves for both sizes.
        const double reach = maskable.empty() ? 0 : Reach(pngs.Pixels(maskable.back()));
        auto innerSide = [reach](int n) {
            // The scaled reach must stay within 0.4 of the icon's side. A filled square (0.7071)
            // at 192 gives 76.8 / 0.7071 = 108.6, floored to 108, less one is 107; centred from
            // 42, its corner lies 54 · 1.414 = 76.4 from the centre, inside 76.8. The clamp stops
            // a small picture from being enlarged beyond the icon, and a wholly transparent one
            // keeps the full side.
            return reach <= 0 ? n : std::clamp(int(std::floor(0.4 * n / reach)) - 1, 1, n);
        };
        std::vector<std::pair<ConversionKind, int>> inner;
        for (int n : maskable) inner.emplace_back(kindAlpha, innerSide(n));
        // A second call, because the inner sizes follow from the reach, which is known only once
        // the first renditions exist.
        const TRendered innerRendered = inner.empty() ? TRendered{} : render(inner, true);
        std::string icons;
        auto listIcon = [&icons](const std::string& file, int n, const char* purpose) {
            const std::string size = std::to_string(n);
            // The separator goes before each entry but the first, as JSON allows no comma after
            // the last.
            icons += std::string(icons.empty() ? "" : ",\n") + "    {\"src\": \"" + file + "\", \"sizes\": \"" + size +
                     "x" + size + "\", \"type\": \"image/png\", \"purpose\": \"" + purpose + "\"}";
        };
        for (int n : maskable) {
            const std::string file = "icon-" + std::to_string(n) + ".png";
            files.push_back({file, png(n)});
            listIcon(file, n, "any");
        }
        for (int n : maskable) {
            const std::string file = "icon-" + std::to_string(n) + "-maskable.png";
            files.push_back({file, Maskable(RenditionOf(innerRendered, kindAlpha, innerSide(n)), n, web.background, effort)});
            listIcon(file, n, "maskable");
        }
        // The title is free text and must be escaped; the file names and colours in the manifest
        // are made here and need no escaping.
        const std::string title = JsonString(web.title);
        // With a side of 50 the favicon fits but 192 does not: the manifest is still written, with
        // an empty list of icons.
        const std::string manifest = "{\n  \"name\": " + title + ",\n  \"short_name\": " + title +
                                     ",\n  \"start_url\": \"/\",\n  \"display\": \"standalone\",\n  \"background_color\": \"" +
                                     HexColour(web.background) + "\",\n  \"theme_color\": \"" + HexColour(web.theme) +
                                     "\",\n  \"icons\": [" + (icons.empty() ? std::string() : "\n" + icons + "\n  ") + "]\n}\n";
        files.push_back({"site.webmanifest", std::vector<std::uint8_t>(manifest.begin(), manifest.end())});
        // The tags to paste into a page's head, for a set at the site's root.
        std::string head;
        if (!favicon.empty()) {
            std::string sizes;
            // For 16, 32 and 48 this gives "16x16 32x32 48x48", the form the sizes attribute
            // takes.
            for (int n : favicon) sizes += (sizes.empty() ? "" : " ") + std::to_string(n) + "x" + std::to_string(n);
            head += "<link rel=\"icon\" href=\"/favicon.ico\" sizes=\"" + sizes + "\">\n";
        }
        if (!svg.empty()) head += "<link rel=\"icon\" href=\"/favicon.svg\" type=\"image/svg+xml\">\n";
        // Each link stands under the same condition as its file above, so the page names no file
        // that the set lacks.
        if (fits(180)) head += "<link rel=\"apple-touch-icon\" href=\"/apple-touch-icon.png\">\n";
        head += "<link rel=\"manifest\" href=\"/site.webmanifest\">\n";
        head += "<meta name=\"theme-color\" content=\"" + HexColour(web.theme) + "\">\n";
        files.push_back({"head.html", std::vector<std::uint8_t>(head.begin(), head.end())});
    }
    return files;
}

}  // namespace pixvane
