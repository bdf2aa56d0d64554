// The native "-colors N -dither" and "-resize WxH!" against the library's
// own: the same colour table, indexes and pixels, bit for bit, on pictures
// that take each of their paths; and the pictures left to the library.
#include <gtest/gtest.h>
#include "magick/MagickApi.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "native/ColorReduction.h"
#include "native/AlphaPasses.h"
#include "magick/ConvertCommand.h"
#include "native/Resize.h"
#include "support/TestSupport.h"

namespace pixvane {
namespace {

struct Registered {
    Image* image = nullptr;
    explicit Registered(const std::string& name) {
        ExceptionInfo* exception = AcquireExceptionInfo();
        image = static_cast<Image*>(GetImageRegistry(ImageRegistryType, name.c_str(), exception));
        DestroyExceptionInfo(exception);
    }
    ~Registered() {
        if (image) DestroyImage(image);
    }
};

// Where two reduced pictures first differ, or "" if they do not.
std::string Difference(const Image* a, const Image* b) {
    if (a->storage_class != b->storage_class || a->matte != b->matte || a->type != b->type ||
        a->depth != b->depth || a->colorspace != b->colorspace)
        return "class, matte, type, depth or colourspace";
    if (a->columns != b->columns || a->rows != b->rows) return "size";
    if (a->colors != b->colors) return "colours " + std::to_string(a->colors) + " and " + std::to_string(b->colors);
    for (std::size_t i = 0; i < a->colors; ++i)
        if (std::memcmp(&a->colormap[i], &b->colormap[i], sizeof(PixelPacket)) != 0)
            return "colour table entry " + std::to_string(i);
    ExceptionInfo* exception = AcquireExceptionInfo();
    std::string difference;
    for (ssize_t y = 0; difference.empty() && y < static_cast<ssize_t>(a->rows); ++y) {
        const PixelPacket* p = GetVirtualPixels(a, 0, y, a->columns, 1, exception);
        const std::vector<PixelPacket> row(p, p + a->columns);
        const bool indexed = a->storage_class == PseudoClass;
        std::vector<IndexPacket> indexes(a->columns);
        if (indexed) indexes.assign(GetVirtualIndexQueue(a), GetVirtualIndexQueue(a) + a->columns);
        const PixelPacket* q = GetVirtualPixels(b, 0, y, b->columns, 1, exception);
        const IndexPacket* other = GetVirtualIndexQueue(b);
        for (std::size_t x = 0; x < a->columns; ++x)
            if (std::memcmp(&row[x], &q[x], sizeof(PixelPacket)) != 0 || (indexed && indexes[x] != other[x])) {
                difference = "pixel " + std::to_string(x) + "," + std::to_string(y);
                break;
            }
    }
    DestroyExceptionInfo(exception);
    return difference;
}

// Draws the picture, applies `options` to it with the library and `ours`
// to the same decoded picture (`reading` applied as it is decoded); `ours`
// must take it or leave it as `native` says, and where it takes it, come
// to the library's result.
void ExpectTheLibrarysResult(const std::string& picture, const TArgumentList& options, bool native,
                             const std::function<bool(const std::string&, const std::string&)>& ours,
                             const TArgumentList& reading = {}) {
    EnsureMagickLibrary();
    test::TempDir dir;
    const std::string file = dir.File("picture.png");
    ASSERT_EQ(test::RunConvert(picture + " '" + file + "'"), 0);
    TArgumentList decode{file};
    decode.insert(decode.end(), reading.begin(), reading.end());
    decode.push_back("mpr:test-source");
    RunConvertCommand(decode, file);
    TArgumentList list{"mpr:test-source"};
    list.insert(list.end(), options.begin(), options.end());
    list.push_back("mpr:test-library");
    RunConvertCommand(list, file);
    EXPECT_EQ(ours("test-source", "test-native"), native);
    if (native) {
        Registered library("test-library"), result("test-native");
        ASSERT_TRUE(library.image && result.image);
        EXPECT_EQ(Difference(result.image, library.image), "");
    }
    for (const char* name : {"test-source", "test-library", "test-native"}) ForgetRegistered(name);
}

struct Case {
    const char* picture;  // convert arguments that draw it
    std::size_t colors;
};

TEST(ColorReduction, MatchesTheLibraryBitForBit) {
    const Case cases[] = {
        {"-size 96x96 xc:none -fill '#1e5adc' -draw 'circle 48,48 48,10' -blur 0x4", 256},
        {"-size 96x96 xc:none -fill '#1e5adc' -draw 'circle 48,48 48,10' -blur 0x4", 16},
        {"-seed 3 -size 160x120 plasma:", 256},
        {"-seed 3 -size 160x120 plasma:", 2},
        {"-seed 3 -size 160x120 plasma:", 16},
        {"-size 64x64 gradient:red-lime", 4},
        // Noisy colour under a noisy alpha.
        {"-seed 9 -size 300x300 plasma:fractal -attenuate 3 +noise Gaussian \\( -seed 4 -size 300x300 xc:gray "
         "+noise Random -colorspace Gray \\) -alpha off -compose CopyOpacity -composite",
         256},
        // Random colours, as many as can be: the tree outgrows its node
        // limit and loses its lowest level.
        {"-seed 9 -size 300x300 xc: -channel RGB -fx 'rand()'", 65535},
        {"-size 20x20 xc:'rgba(255,0,0,0)'", 16},
        {"-size 1x1 xc:orange -define png:color-type=2", 16},
        {"-size 1x257 gradient:red-blue", 2},
        {"-size 7x5 xc:red -fill blue -draw 'point 1,1' -fill lime -draw 'point 2,2' -define png:color-type=2", 256},
        // Grey: reduced at full depth, opaque ones as a table of grey
        // levels first; with alpha, noisy, two levels only, 16 bits.
        {"-size 64x64 gradient:white-black -colorspace Gray", 16},
        {"-size 64x64 gradient:white-black -colorspace Gray", 256},
        {"-seed 5 -size 120x90 plasma:fractal -colorspace Gray -attenuate 2 +noise Gaussian", 256},
        {"-seed 5 -size 120x90 plasma:fractal -colorspace Gray -attenuate 2 +noise Gaussian", 16},
        {"-size 90x90 radial-gradient:white-black \\( -size 90x90 gradient:black-white \\) -alpha off "
         "-compose CopyOpacity -composite -define png:color-type=4",
         16},
        {"-size 40x40 pattern:checkerboard -colorspace Gray", 16},
        {"-seed 5 -size 64x48 plasma:fractal -colorspace Gray -depth 16", 256},
        // A colour table: larger than wanted (reduced from it), or no
        // larger (the library's compression of the table). A palette with
        // transparency reads as direct colour.
        {"-seed 3 -size 40x30 plasma: -colors 8 -define png:color-type=3", 256},
        {"-seed 3 -size 40x30 plasma: -colors 8 -define png:color-type=3", 8},
        {"-seed 3 -size 120x90 plasma:fractal -colors 200 -define png:color-type=3", 16},
        {"-seed 3 -size 120x90 plasma:fractal -colors 200 -define png:color-type=3", 256},
        {"-size 60x60 xc:none -fill '#1e5adc' -draw 'circle 30,30 30,5' -fill '#f0c020' -draw 'rectangle 20,20 40,40' "
         "-define png:format=png8",
         16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.picture) + ", " + std::to_string(c.colors) + " colours");
        // Every picture a file decodes to is one the native reduction takes.
        ExpectTheLibrarysResult(c.picture, {"-colors", std::to_string(c.colors), "-dither"}, true,
                                [&](const std::string& from, const std::string& to) {
                                    return ReduceColorsDithered(from, to, c.colors);
                                });
    }
}

struct ResizeCase {
    const char* picture;
    const char* size;
    bool native;
    TArgumentList reading = {};
};

TEST(Resize, MatchesTheLibraryBitForBit) {
    const ResizeCase cases[] = {
        // Alpha: the Mitchell filter, weighted by alpha.
        {"-size 300x200 xc:none -fill '#1e5adc' -draw 'circle 150,100 150,10' -blur 0x6", "48x48!", true},
        {"-size 96x96 xc:none -fill '#1e5adc' -draw 'circle 48,48 48,10' -blur 0x4 -attenuate 2 +noise Gaussian",
         "32x32!", true},
        // Opaque: the Lanczos filter; wide and tall take the passes in
        // either order.
        {"-seed 3 -size 320x180 plasma:", "32x32!", true},
        {"-seed 3 -size 90x400 plasma:", "24x24!", true},
        {"-seed 3 -size 160x120 plasma: -depth 16", "16x16!", true},
        // Indexed colours; enlarging; one side enlarged, the other reduced.
        {"-seed 3 -size 40x30 plasma: -colors 8 -define png:color-type=3", "48x48!", true},
        {"-size 16x16 gradient:red-blue", "48x48!", true},
        {"-size 1x1 xc:'rgba(10,200,30,0.5)'", "32x32!", true},
        {"-size 300x7 gradient:'rgba(255,0,0,0.1)'-'rgba(0,0,255,0.9)'", "48x48!", true},
        // Rows without transparency above rows with it, and a picture whose
        // alpha is off but whose pixels keep their transparency.
        {"-seed 3 -size 120x90 plasma: -alpha set -channel A -fx 'j<45?1:0.4' +channel", "32x32!", true},
        {"-seed 3 -size 120x90 plasma: -alpha set -channel A -fx 'i<60?1:0.4' +channel", "16x16!", true, {"-alpha", "off"}},
        // Grey: a table of levels, 16 bits, with alpha.
        {"-seed 5 -size 120x90 plasma:fractal -colorspace Gray", "32x32!", true},
        {"-seed 5 -size 120x90 plasma:fractal -colorspace Gray -depth 16", "16x16!", true},
        {"-size 90x90 radial-gradient:white-black \\( -size 90x90 gradient:black-white \\) -alpha off "
         "-compose CopyOpacity -composite -define png:color-type=4",
         "48x48!", true},
        // The same size: the library hands back a copy.
        {"-seed 3 -size 24x24 plasma:", "24x24!", false},
    };
    for (const ResizeCase& c : cases) {
        SCOPED_TRACE(std::string(c.picture) + " to " + c.size);
        std::size_t width = 0, height = 0;
        ASSERT_EQ(std::sscanf(c.size, "%zux%zu!", &width, &height), 2);
        ExpectTheLibrarysResult(c.picture, {"-resize", c.size}, c.native,
                                [&](const std::string& from, const std::string& to) {
                                    return ResizeExactly(from, to, width, height);
                                }, c.reading);
    }
}

// The options before "-resize" of the icon's other rows: the alpha rows
// share the picture's pixels where none change, the mask's options run as
// one pass.
TEST(Preparations, MatchTheLibraryBitForBit) {
    struct PreparationCase {
        const char* picture;
        TArgumentList options;
        bool native;
        TArgumentList reading = {};
    };
    const char* const soft = "-size 96x96 xc:none -fill '#1e5adc' -draw 'circle 48,48 48,10' -blur 0x4";
    const char* const opaque = "-seed 3 -size 90x60 plasma:";
    const char* const palette = "-seed 3 -size 40x30 plasma: -colors 8 -define png:color-type=3";
    const char* const greyAlpha =
        "-size 90x90 radial-gradient:white-black \\( -size 90x90 gradient:black-white \\) -alpha off "
        "-compose CopyOpacity -composite -define png:color-type=4";
    const TArgumentList mask{"-fx", "A", "-negate", "+matte"};
    // Pictures without alpha whose pixels already hold the opaque value
    // share them under "-matte"; where alpha was only switched off, the
    // old values are there and "-matte" changes them: the library does it.
    const PreparationCase cases[] = {
        {soft, {"-matte"}, true},      {soft, {"+matte"}, true},      {soft, mask, true},
        {opaque, {"-matte"}, true},    {opaque, {"+matte"}, true},    {opaque, mask, true},
        {palette, {"-matte"}, true},   {palette, {"+matte"}, true},   {palette, mask, true},
        {greyAlpha, {"+matte"}, true}, {greyAlpha, mask, true},
        {soft, {"-matte"}, false, {"-alpha", "off"}},
    };
    for (const PreparationCase& c : cases) {
        SCOPED_TRACE(std::string(c.picture) + ", " + c.options.front());
        ExpectTheLibrarysResult(c.picture, c.options, c.native, [&](const std::string& from, const std::string& to) {
            if (c.options == mask) {
                ApplyAlphaFx(from, to, AlphaFx::MaskOfTransparency);
                return true;
            }
            return SetMatteSharingPixels(from, to, c.options.front() == "-matte");
        }, c.reading);
    }
}

// Pictures too large for a prepared copy beside them keep the preparation
// apart from the library's cache (the mask made row by row, the reduced
// colours as one index per pixel): resized, the library's result, whether
// the input's pixels are in memory or on disk.
TEST(KeptApart, ResizedMatchTheLibraryBitForBit) {
    const char* const pictures[] = {
        "-size 96x96 xc:none -fill '#1e5adc' -draw 'circle 48,48 48,10' -blur 0x4",
        // resized down the columns first
        "-size 120x90 xc:none -fill '#1e5adc' -draw 'circle 60,45 60,10' -blur 0x4",
        "-seed 3 -size 300x280 plasma:",
        "-seed 3 -size 40x30 plasma: -colors 8 -define png:color-type=3",
        "-seed 5 -size 120x90 plasma:fractal -colorspace Gray",
        "-size 64x64 gradient:white-black -colorspace Gray -define png:color-type=2",
        "-size 40x40 pattern:checkerboard -define png:color-type=2",
        "-size 90x90 radial-gradient:white-black \\( -size 90x90 gradient:black-white \\) -alpha off "
        "-compose CopyOpacity -composite -define png:color-type=4",
    };
    const TArgumentList kinds[] = {{"-colors", "256", "-dither"}, {"-colors", "16", "-dither"},
                                   {"-fx", "A", "-negate", "+matte"}};
    for (const bool onDisk : {false, true}) {
        for (const char* picture : pictures) {
            for (const TArgumentList& kind : kinds) {
                SCOPED_TRACE(std::string(picture) + ", " + kind[1] + (onDisk ? ", on disk" : ""));
                TArgumentList options = kind;
                options.insert(options.end(), {"-resize", "24x20!"});
                const auto memory = GetMagickResourceLimit(MemoryResource), map = GetMagickResourceLimit(MapResource);
                if (onDisk) {
                    SetMagickResourceLimit(MemoryResource, 0);
                    SetMagickResourceLimit(MapResource, 0);
                }
                ExpectTheLibrarysResult(picture, options, true, [&](const std::string& from, const std::string& to) {
                    const TOpenRows open = kind[0] == "-fx" ? MaskOfTransparencyApart(from)
                                                            : ReduceColorsDitheredApart(from, std::stoul(kind[1]));
                    const std::unique_ptr<TPreparedRows> rows = open ? open() : nullptr;
                    return rows && ResizeExactly(*rows, to, 24, 20);
                });
                SetMagickResourceLimit(MemoryResource, memory);
                SetMagickResourceLimit(MapResource, map);
            }
        }
    }
}

// Pictures beyond the library's memory limits keep their pixels on disk,
// where every read goes through a buffer: two threads reading copies of one
// such picture each need their own.
TEST(LibraryEquivalents, TwoThreadsReadOnePictureKeptOnDisk) {
    EnsureMagickLibrary();
    test::TempDir dir;
    const std::string file = dir.File("picture.png");
    ASSERT_EQ(test::RunConvert("-seed 3 -size 600x400 plasma: '" + file + "'"), 0);
    const auto memory = GetMagickResourceLimit(MemoryResource), map = GetMagickResourceLimit(MapResource);
    SetMagickResourceLimit(MemoryResource, 0);
    SetMagickResourceLimit(MapResource, 0);
    RunConvertCommand({file, "mpr:test-source"}, file);
    RunConvertCommand({"mpr:test-source", "-resize", "48x48!", "mpr:test-resized"}, file);
    RunConvertCommand({"mpr:test-source", "-colors", "16", "-dither", "mpr:test-reduced"}, file);
    bool resized = false, reduced = false;
    std::thread resizing([&] {
        for (int i = 0; i < 20; ++i) resized = ResizeExactly("test-source", "test-native-resized", 48, 48);
    });
    std::thread reducing([&] { reduced = ReduceColorsDithered("test-source", "test-native-reduced", 16); });
    resizing.join();
    reducing.join();
    SetMagickResourceLimit(MemoryResource, memory);
    SetMagickResourceLimit(MapResource, map);
    EXPECT_TRUE(resized && reduced);
    {
        Registered library("test-resized"), ours("test-native-resized");
        ASSERT_TRUE(library.image && ours.image);
        EXPECT_EQ(Difference(ours.image, library.image), "");
    }
    {
        Registered library("test-reduced"), ours("test-native-reduced");
        ASSERT_TRUE(library.image && ours.image);
        EXPECT_EQ(Difference(ours.image, library.image), "");
    }
    for (const char* name : {"test-source", "test-resized", "test-reduced", "test-native-resized", "test-native-reduced"})
        ForgetRegistered(name);
}

TEST(LibraryEquivalents, LeaveAMissingPictureToTheLibrary) {
    EnsureMagickLibrary();
    EXPECT_FALSE(ReduceColorsDithered("test-nothing-here", "test-out", 16));
    EXPECT_FALSE(ResizeExactly("test-nothing-here", "test-out", 16, 16));
}

}  // namespace
}  // namespace pixvane
