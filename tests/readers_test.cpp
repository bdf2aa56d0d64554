// Round trip through independent readers: a user loads a picture, creates
// all icons and saves; ImageMagick, Pillow, icoutils and gdk-pixbuf must
// each show every entry as its slot showed it, transparent where the mask
// slot is white. The 24-, 8- and 4-bit entries are also drawn by the
// Windows rule itself, over black and over white.
#include <gtest/gtest.h>

#include "platform/UserFiles.h"
#include "core/Stream.h"
#include "support/IconCheck.h"
#include "support/WindowSupport.h"

namespace pixvane {
namespace {

namespace fs = std::filesystem;
using test::Rgba;

// Holds the path of the saved icon and checks it in two ways. MakeIcon drives the form from
// picture to icon file and has to run first, since both Check methods read the path it leaves in
// icon. Expected then turns the slots on screen into reference pixels, so the file is compared
// with what the user saw.
struct ReadersTest : test::WindowFixture {
    std::string icon;

    void SetUp() override { test::WindowFixture::SetUp(); }

    // The argument is an ImageMagick argument string without the output file, which is added here
    // in quotes. The form must still hold its slots when the checks run, because Expected reads
    // them live.
    void MakeIcon(const std::string& make) {
        const std::string source = dir.File("source.png");
        ASSERT_EQ(test::RunConvert(make + " '" + source + "'"), 0);
        LoadSource(source);
        form->Run([this] { form->BitBtnCreateClick(); });
        icon = dir.File("out.ico");
        // The save handler takes its file name from the scripted answers, so the name has to be
        // queued before the click.
        ui->answers.push_back(icon);
        form->Run([this] { form->ButtonSaveIconClick(); });
        ASSERT_TRUE(ui->errors.empty()) << ui->errors.front().toStdString();
    }

    // What the entry of slot (r, c) must show at (x, y).
    Rgba Expected(int r, int c, int x, int y) {
        // Row 5 holds the masks, one for each column, so the 24-, 8- and 4-bit slots of a column
        // share one mask.
        const TBitmap& mask = *form->SlotImage(5, c)->Picture().Bitmap();
        Rgba color = test::SlotColor(*form->SlotImage(r, c)->Picture().Png(), x, y);
        // Row 1 is 32-bit and keeps the alpha of its own PNG. Rows 2 to 4 have no alpha of their
        // own: a set mask pixel gives 0, a clear one 255.
        if (r > 1) color.a = test::SlotMask(mask, x, y) ? 0 : 255;
        return color;
    }

    // An empty string means that the pixels agree; otherwise the text describes a difference. The
    // gdk-pixbuf check relies on this to count matches without failing on a mismatch.
    std::string Mismatch(int entry, const std::vector<std::uint8_t>& rgba) {
        auto [r, c] = test::SlotOfEntry(entry);
        return test::FirstDifference(IconSizes[c], rgba, [&](int x, int y) { return Expected(r, c, x, y); });
    }

    void ExpectEntry(const std::string& reader, int entry, const std::vector<std::uint8_t>& rgba) {
        auto [r, c] = test::SlotOfEntry(entry);
        EXPECT_EQ(Mismatch(entry, rgba), "") << reader << ", entry " << entry << " (slot " << r << "," << c << ")";
    }

    void CheckEveryReader() {
        // ImageMagick: 16 entries, each decoded.
        const std::string listing = test::Capture("identify -format '%w %h\\n' '" + icon + "' 2>/dev/null");
        // The format prints one line for each entry decoded, so 4 depths times 4 sizes must give
        // 16 newlines.
        EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 16);
        for (int i = 0; i < 16; ++i) ExpectEntry("ImageMagick", i, test::MagickRgba(icon + "[" + std::to_string(i) + "]"));

        // icoutils: lists the sizes and depths, and extracts each entry.
        const std::string list = test::Capture("icotool -l '" + icon + "' 2>/dev/null");
        for (int i = 0; i < 16; ++i) {
            auto [r, c] = test::SlotOfEntry(i);
            // icotool counts from 1 while the entries here count from 0. Entry 0 is slot (1, 1),
            // so its line must contain "--index=1 --width=48 --height=48 --bit-depth=32".
            const std::string line = "--index=" + std::to_string(i + 1) + " --width=" + std::to_string(IconSizes[c]) +
                                     " --height=" + std::to_string(IconSizes[c]) +
                                     " --bit-depth=" + std::to_string(IconBitCounts[r]);
            EXPECT_NE(list.find(line), std::string::npos) << line;
            const std::string png = dir.File("icotool-" + std::to_string(i) + ".png");
            test::Capture("icotool -x -i " + std::to_string(i + 1) + " -o '" + png + "' '" + icon + "' 2>/dev/null");
            ExpectEntry("icotool", i, test::MagickRgba(png));
        }

        // Pillow: every entry, found by its block's offset.
        const fs::path out = dir.Path() / "pillow";
        fs::create_directory(out);
        const std::string script = std::string(PIXVANE_SOURCE_DIR) + "/tests/readers/pillow_dump.py";
        test::Capture("/usr/bin/python3 '" + script + "' '" + icon + "' '" + out.string() + "' 2>&1");
        // The offsets are read back from the saved file. An offset belongs to one entry whatever
        // order a reader lists them in, so it ties each dumped file to its slot.
        const TIconFileHeader header = test::ReadIcon(icon);
        for (int i = 0; i < 16; ++i)
            ExpectEntry("Pillow", i,
                        test::ReadBytes((out / (std::to_string(header.Entries[i]->dwImageOffset) + ".rgba")).string()));

        // gdk-pixbuf: the 48 x 48 entry it picks, whichever depth that is.
        const std::string thumb = dir.File("gdk.png");
        test::Capture("gdk-pixbuf-thumbnailer -s 48 '" + icon + "' '" + thumb + "' 2>/dev/null");
        const auto shown = test::MagickRgba(thumb);
        int matching = 0;
        // Entries run along the rows, four to a row, so 0, 4, 8 and 12 are the first column at its
        // four depths. More than one may match, as when an opaque picture looks the same at 32 and
        // 24 bits, hence the test for at least one.
        for (int i : {0, 4, 8, 12}) matching += Mismatch(i, shown).empty();
        EXPECT_GT(matching, 0) << "gdk-pixbuf shows none of the 48 x 48 entries as its slot";
    }

    // Windows draws entries below 32 bits as (screen AND mask) XOR image.
    void CheckWindowsDrawingRule() {
        const TIconFileHeader header = test::ReadIcon(icon);
        // Entries 0 to 3 are the 32-bit row, which is drawn by its alpha channel, so the rule is
        // tried from entry 4 on.
        for (int i = 4; i < 16; ++i) {
            auto [r, c] = test::SlotOfEntry(i);
            const TIconObject& image = *header.Images[i];
            const int size = IconSizes[c], bits = IconBitCounts[r];
            // Both screens are needed. A white pixel left under a set mask bit gives (0 AND 255)
            // XOR 255 = 255 over black, where 0 is expected. With black under the mask, the result
            // is 0 over black and 255 over white, which is the screen itself.
            for (std::uint8_t screen : {std::uint8_t(0), std::uint8_t(255)}) {
                for (int y = 0; y < size; ++y) {
                    // Icon bitmaps are stored bottom row first: at size 48, the top line y = 0 is
                    // stored row 47.
                    const int stored = size - 1 - y;
                    // Stored rows are padded to four bytes, so the stride comes from
                    // AlignedRowSize. A mask row of 24 pixels has 3 bytes of bits but takes up 4.
                    const std::uint8_t* xorRow = image.XorBits.data() + stored * AlignedRowSize(size, bits);
                    const std::uint8_t* andRow = image.AndBits.data() + stored * AlignedRowSize(size, 1);
                    for (int x = 0; x < size; ++x) {
                        std::uint8_t bgr[3];
                        if (bits == 24) {
                            std::copy_n(xorRow + 3 * x, 3, bgr);
                        } else {
                            // Two 4-bit pixels share a byte, the left one in the high half: from
                            // 0xA3, x = 0 reads index 10 and x = 1 reads index 3.
                            const unsigned index = bits == 8 ? xorRow[x] : (xorRow[x / 2] >> (x % 2 ? 0 : 4)) & 15;
                            // A palette value has blue in its lowest byte, then green, then red,
                            // so shifting by 0, 8 and 16 fills bgr in the order that 24-bit pixels
                            // are stored in.
                            for (int k = 0; k < 3; ++k) bgr[k] = std::uint8_t(image.Palette[index] >> (8 * k));
                        }
                        // The leftmost pixel is the highest bit. For x = 10 that is byte 1, bit
                        // 0x20. The bit is widened to 0xff so that it covers a whole colour
                        // channel.
                        const std::uint8_t andBits = (andRow[x / 8] & (0x80 >> (x % 8))) ? 0xff : 0;
                        const Rgba drawn{std::uint8_t((screen & andBits) ^ bgr[2]),
                                         std::uint8_t((screen & andBits) ^ bgr[1]),
                                         std::uint8_t((screen & andBits) ^ bgr[0]), 255};
                        Rgba expected = Expected(r, c, x, y);
                        // A transparent pixel must leave the screen as it was. This test has to
                        // come before alpha is set to 255, which is done because the drawn result
                        // is opaque.
                        if (expected.a == 0) expected = {screen, screen, screen, 255};
                        expected.a = 255;
                        ASSERT_EQ(drawn, expected) << "entry " << i << " at " << x << "," << y << " over " << int(screen);
                    }
                }
            }
        }
    }
};

TEST_F(ReadersTest, TransparentLogo) {
    // Transparent white around the disc: what Windows would show inverted
    // without black under the mask.
    MakeIcon("-size 96x96 xc:'rgba(255,255,255,0)' -fill 'rgb(200,40,40)' -draw 'circle 48,48 48,10' "
             "-fill 'rgba(255,230,0,0.6)' -draw 'rectangle 30,30 66,66'");
    CheckEveryReader();
    CheckWindowsDrawingRule();
}

// The fixed seed makes plasma produce the same picture on each run. The picture has no transparent
// pixels, so this covers entries whose mask hides nothing.
TEST_F(ReadersTest, OpaquePhoto) {
    MakeIcon("-seed 11 -size 160x120 plasma:");
    CheckEveryReader();
    CheckWindowsDrawingRule();
}

// A grey picture invites an encoder to store grey samples, yet the entries must still come out as
// true colour or palette images of the listed depths.
TEST_F(ReadersTest, GreyPicture) {
    MakeIcon("-size 64x64 gradient:white-black -colorspace Gray");
    CheckEveryReader();
    CheckWindowsDrawingRule();
}

}  // namespace
}  // namespace pixvane

namespace pixvane {
namespace {

// The model alone: sixteen images filled with a known pattern, written,
// and decoded by the independent readers.
struct PatternTest : ::testing::Test {
    test::TempDir dir;
    TIconFileHeader header;

    // The pattern's colour of (x, y) in an image of that many bits, and
    // whether the mask hides it.
    static Rgba PatternColor(int bits, int x, int y) {
        // Red follows x and green follows y, so a flipped or transposed image cannot match. At x =
        // 47 red is 235 and alpha is 208, so nothing wraps and no pixel becomes fully transparent.
        if (bits == 32) return {std::uint8_t(x * 5), std::uint8_t(y * 5), std::uint8_t(x + y), std::uint8_t(255 - x)};
        // For x = 10, y = 7 the sum is 24: index 24 at 8 bits, index 8 at 4 bits. The 24-bit image
        // uses the same colours as the 8-bit one, stored directly.
        const unsigned index = (x + 2 * y) % (bits == 4 ? 16 : 256);
        return PaletteColor(index);
    }
    static Rgba PaletteColor(unsigned index) {
        // Red and blue wrap at 256 (index 40 gives red 280 - 256 = 24), but green differs for each
        // index from 0 to 255, so a wrong index always shows as a wrong colour.
        return {std::uint8_t(index * 7), std::uint8_t(255 - index), std::uint8_t(index * 3), 255};
    }
    // A checkerboard of 4 x 4 cells: (0, 0) is visible, (4, 0) hidden, (4, 4) visible again. The
    // first mask byte of row 0 is 0x0F, so reading its bits in reverse would swap hidden and
    // visible.
    static bool Hidden(int x, int y) { return (x / 4 + y / 4) % 2 == 1; }

    void SetUp() override {
        // Adding row by row, column by column makes the position in the header equal to the entry
        // number that SlotOfEntry takes apart.
        for (int r = 1; r <= 4; ++r) {
            for (int c = 1; c <= 4; ++c) {
                auto [entry, image] = header.AddIcon();
                // The format takes the column first, then the row. It must be set before
                // InitFromEntry, which prepares the image from the entry.
                entry->SetFormat(c, r);
                image->InitFromEntry(*entry);
                const int size = IconSizes[c], bits = IconBitCounts[r];
                for (int i = 0; i < image->ColorCount; ++i) {
                    const Rgba p = PaletteColor(i);
                    // Blue goes in the low byte: index 1 is red 7, green 254, blue 3 and packs to
                    // 0x07FE03.
                    image->Palette[i] = p.b | p.g << 8 | p.r << 16;
                }
                const int rowSize = AlignedRowSize(size, bits), maskRowSize = AlignedRowSize(size, 1);
                for (int y = 0; y < size; ++y) {
                    std::uint8_t* row = image->XorBits.data() + (size - 1 - y) * rowSize;
                    std::uint8_t* mask = image->AndBits.data() + (size - 1 - y) * maskRowSize;
                    for (int x = 0; x < size; ++x) {
                        const Rgba p = PatternColor(bits, x, y);
                        const unsigned index = (x + 2 * y) % (bits == 4 ? 16 : 256);
                        if (bits == 32) {
                            std::uint8_t* q = row + 4 * x;
                            q[0] = p.b, q[1] = p.g, q[2] = p.r, q[3] = p.a;
                        }
                        if (bits == 24) row[3 * x] = p.b, row[3 * x + 1] = p.g, row[3 * x + 2] = p.r;
                        if (bits == 8) row[x] = static_cast<std::uint8_t>(index);
                        // Bits are only ever added here and in the mask, so both buffers must
                        // start out as zeros. At x = 5, y = 3 the index 11 goes into the low half
                        // of byte 2.
                        if (bits == 4) row[x / 2] |= static_cast<std::uint8_t>(index << (x % 2 ? 0 : 4));
                        // The 32-bit images leave their mask clear and rely on alpha alone, which
                        // is why Mismatch ignores Hidden for them.
                        if (bits != 32 && Hidden(x, y)) mask[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
                    }
                }
            }
        }
    }

    // The expected pixels come from the pattern's formulas, not from the bytes in header, so the
    // readers are measured against something the writer did not produce.
    std::string Mismatch(int entry, const std::vector<std::uint8_t>& rgba) {
        auto [r, c] = test::SlotOfEntry(entry);
        const int bits = IconBitCounts[r];
        return test::FirstDifference(IconSizes[c], rgba, [&](int x, int y) {
            return bits != 32 && Hidden(x, y) ? Rgba{0, 0, 0, 0} : PatternColor(bits, x, y);
        });
    }
};

TEST_F(PatternTest, ReadersDecodeThePattern) {
    const std::string icon = dir.File("pattern.ico");
    WriteFileAtomically(icon, [&](TStream& s) { header.SaveToStream(s); });
    const fs::path pillow = dir.Path() / "pillow";
    fs::create_directory(pillow);
    test::Capture("/usr/bin/python3 '" + std::string(PIXVANE_SOURCE_DIR) + "/tests/readers/pillow_dump.py' '" + icon +
                  "' '" + pillow.string() + "' 2>&1");
    const std::string list = test::Capture("icotool -l '" + icon + "' 2>/dev/null");
    for (int i = 0; i < 16; ++i) {
        auto [r, c] = test::SlotOfEntry(i);
        SCOPED_TRACE(testing::Message() << "entry " << i);
        EXPECT_NE(list.find("--index=" + std::to_string(i + 1) + " --width=" + std::to_string(IconSizes[c]) +
                            " --height=" + std::to_string(IconSizes[c]) +
                            " --bit-depth=" + std::to_string(IconBitCounts[r])),
                  std::string::npos);
        EXPECT_EQ(Mismatch(i, test::MagickRgba(icon + "[" + std::to_string(i) + "]")), "") << "ImageMagick";
        const std::string png = dir.File("icotool-" + std::to_string(i) + ".png");
        test::Capture("icotool -x -i " + std::to_string(i + 1) + " -o '" + png + "' '" + icon + "' 2>/dev/null");
        EXPECT_EQ(Mismatch(i, test::MagickRgba(png)), "") << "icotool";
        // The offset comes from the header in memory, so this lookup relies on it agreeing with
        // the file that was saved from it.
        const auto file = pillow / (std::to_string(header.Entries[i]->dwImageOffset) + ".rgba");
        EXPECT_EQ(Mismatch(i, test::ReadBytes(file.string())), "") << "Pillow";
    }
}

}  // namespace
}  // namespace pixvane
