// Icon assembly: "Save Icon File..." writes what the grid shows, byte for
// byte, and fails without costing the user a file.
#include <gtest/gtest.h>
#include <QTest>
#include <QApplication>
#include <sys/resource.h>

#include <csignal>

#include "support/IconCheck.h"
#include "support/WindowSupport.h"

namespace pixvane {
namespace {

namespace fs = std::filesystem;
using test::Rgba;

// Drives the real window through its click handlers. Replies to the file dialog are queued in
// ui->answers before the click, and messages meant for the user collect in ui->errors.
struct AssemblyTest : test::WindowFixture {
    // Leaves all sixteen icon slots ticked, as the saves without TickOnly rely on. A failed ASSERT
    // here returns from this helper only; the calling test runs on.
    void CreateFrom(const std::string& source) {
        LoadSource(source);
        form->Run([this] { form->BitBtnCreateClick(); });
        ASSERT_TRUE(ui->errors.empty()) << ui->errors.front().toStdString();
    }
    // Does not look at ui->errors, so tests of failing saves can use it too.
    void Save(const std::string& file) {
        ui->answers.push_back(file);
        form->Run([this] { form->ButtonSaveIconClick(); });
    }
    // Clears the boxes of rows 1 to 4 before ticking, so the outcome does not depend on what was
    // ticked earlier. An empty list leaves nothing ticked.
    void TickOnly(std::initializer_list<std::pair<int, int>> ticked) {
        for (int r = 1; r <= 4; ++r)
            for (int c = 1; c <= 4; ++c) form->SlotCheckBox(r, c)->setChecked(false);
        for (const auto& slot : ticked) form->SlotCheckBox(slot.first, slot.second)->setChecked(true);
    }
    // Both accessors dereference without a check: rows 1 to 4 must hold a PNG and row 5 a bitmap,
    // so a picture has to be created or loaded first.
    const TPngImage& Png(int r, int c) { return *form->SlotImage(r, c)->Picture().Png(); }
    const TBitmap& Mask(int c) { return *form->SlotImage(5, c)->Picture().Bitmap(); }
};

TEST_F(AssemblyTest, NothingTickedWritesTheEmptyFile) {
    Save(dir.File("empty.ico"));
    ASSERT_TRUE(ui->errors.empty());
    // The six bytes are the icon header alone, three little-endian 16-bit fields: reserved 0, type
    // 1, count 0.
    EXPECT_EQ(test::ReadBytes(dir.File("empty.ico")), (std::vector<std::uint8_t>{0, 0, 1, 0, 0, 0}));
}

TEST_F(AssemblyTest, AllSixteenInTheirOrder) {
    CreateFrom(test::MakeLogo(dir.File("logo.png"), 64));
    Save(dir.File("all.ico"));
    ASSERT_TRUE(ui->errors.empty()) << ui->errors.front().toStdString();
    // The sum is 6 + 16 * 16 bytes of header and directory, 16 * 40 of image headers, 35360 of
    // colours, 4352 of palettes and 2688 of masks. The sizes are 48, 32, 24 and 16 pixels at 32,
    // 24, 8 and 4 bits.
    EXPECT_EQ(fs::file_size(dir.File("all.ico")), 43302u);
    const TIconFileHeader icon = test::ReadIcon(dir.File("all.ico"));
    ASSERT_EQ(icon.idCount, 16);
    for (int i = 0; i < 16; ++i) {
        auto [r, c] = test::SlotOfEntry(i);
        EXPECT_EQ(icon.Entries[i]->bWidth, IconSizes[c]) << i;
        EXPECT_EQ(icon.Entries[i]->wBitCount, IconBitCounts[r]) << i;
        EXPECT_EQ(icon.Images[i]->ColorCount, r == 3 ? 256 : r == 4 ? 16 : 0) << i;
    }
    // 48 * 48 * 4 is 9216. A mask row of 48 bits takes 6 bytes, padded to 8, and 8 * 48 is 384.
    EXPECT_EQ(std::pair(icon.Images[0]->XorSize, icon.Images[0]->AndSize), std::pair(9216, 384));
    // Entry 14 is 24 pixels at 4 bits: 12 bytes a row give 288. Its mask rows of 3 bytes are
    // padded to 4 and give 96.
    EXPECT_EQ(std::pair(icon.Images[14]->XorSize, icon.Images[14]->AndSize), std::pair(288, 96));
}

TEST_F(AssemblyTest, OneTickedSlotGivesOneEntry) {
    CreateFrom(test::MakeLogo(dir.File("logo.png"), 64));
    TickOnly({{3, 2}});
    Save(dir.File("one.ico"));
    const TIconFileHeader icon = test::ReadIcon(dir.File("one.ico"));
    ASSERT_EQ(icon.idCount, 1);
    EXPECT_EQ(icon.Entries[0]->bWidth, 32);
    EXPECT_EQ(icon.Entries[0]->wBitCount, 8);
    // The colour table has its full 256 entries, however few colours the picture uses.
    EXPECT_EQ(icon.Images[0]->Palette.size(), 256u);
}

TEST_F(AssemblyTest, ThirtyTwoBitPixelsRunBottomUpAsBlueGreenRedAlpha) {
    // Every pixel of the picture different, so the order shows.
    const std::string file = dir.File("ramp.png");
    // Rotating enlarges the canvas; the "!" then forces exactly 48x48, ignoring the aspect ratio.
    ASSERT_EQ(test::RunConvert("-size 48x48 gradient:'rgba(255,0,0,0.2)'-'rgba(0,0,255,1)' -rotate 30 -resize 48x48! "
                               "'" + file + "'"),
              0);
    CreateFrom(file);
    TickOnly({{1, 1}});
    Save(dir.File("x.ico"));
    const TIconFileHeader icon = test::ReadIcon(dir.File("x.ico"));
    const auto& xorBits = icon.Images[0]->XorBits;
    // Coordinates are x, y with y counted from the top, so 0, 47 is the bottom left pixel.
    const Rgba bottomLeft = test::SlotColor(Png(1, 1), 0, 47), topRight = test::SlotColor(Png(1, 1), 47, 0);
    // The first four stored bytes are blue, green, red, alpha of the bottom left pixel; they are
    // picked in the order 2, 1, 0, 3 to make RGBA.
    EXPECT_EQ((Rgba{xorBits[2], xorBits[1], xorBits[0], xorBits[3]}), bottomLeft);
    const std::size_t n = xorBits.size();
    // The last four bytes belong to the top right pixel, read in the same swapped order.
    EXPECT_EQ((Rgba{xorBits[n - 2], xorBits[n - 3], xorBits[n - 4], xorBits[n - 1]}), topRight);
}

// Every entry against its slot: colours where the mask is clear, the mask
// slot's rows (16 x 16 included), and black under the mask below 32 bits.
TEST_F(AssemblyTest, EveryEntryHoldsItsSlot) {
    CreateFrom(test::MakeLogo(dir.File("logo.png"), 80));
    Save(dir.File("all.ico"));
    const TIconFileHeader icon = test::ReadIcon(dir.File("all.ico"));
    int maskedPixels16 = 0;
    for (int i = 0; i < 16; ++i) {
        auto [r, c] = test::SlotOfEntry(i);
        SCOPED_TRACE(testing::Message() << "slot " << r << "," << c);
        const TIconObject& image = *icon.Images[i];
        const int size = IconSizes[c], bits = IconBitCounts[r];
        // Rows are padded to 4 bytes, so the mask has a stride of its own: at 24 pixels it is 4
        // bytes, not 3.
        const int rowSize = AlignedRowSize(size, bits), maskRowSize = AlignedRowSize(size, 1);
        for (int y = 0; y < size; ++y) {
            // The icon stores its rows bottom-up: at size 48, row 0 of the slot is stored row 47.
            const int stored = size - 1 - y;
            // Whole scan lines are compared, padding bytes included.
            ASSERT_TRUE(std::equal(Mask(c).ScanLine(y).begin(), Mask(c).ScanLine(y).end(),
                                   image.AndBits.begin() + stored * maskRowSize));
            for (int x = 0; x < size; ++x) {
                const std::uint8_t* p = image.XorBits.data() + stored * rowSize;
                Rgba color;
                if (bits >= 24) {
                    // At 24 bits pixel 5 starts at byte 15, at 32 bits at byte 20. Alpha is set to
                    // 255 here and in the expected colour, so this comparison covers colours only.
                    color = {p[x * bits / 8 + 2], p[x * bits / 8 + 1], p[x * bits / 8], 255};
                } else {
                    // At 4 bits the left pixel of a pair is in the high half of the byte: pixel 4
                    // is the high half of p[2], pixel 5 the low half.
                    const unsigned index = bits == 8 ? p[x] : (p[x / 2] >> (x % 2 ? 0 : 4)) & 15;
                    const std::uint32_t entry = image.Palette[index];
                    // Icon palette entries are 0x00RRGGBB, with red in the high byte of the three.
                    color = {std::uint8_t(entry >> 16), std::uint8_t(entry >> 8), std::uint8_t(entry), 255};
                }
                Rgba expected = test::SlotColor(Png(r, c), x, y);
                expected.a = 255;
                const bool masked = test::SlotMask(Mask(c), x, y);
                if (size == 16 && masked) ++maskedPixels16;
                // Drawing an icon keeps the background where the mask is set and XORs the colour
                // onto it, so anything but black would show there. At 32 bits the colours under
                // the mask are kept.
                if (masked && bits < 32) expected = {0, 0, 0, 255};
                ASSERT_EQ(color, expected) << x << "," << y;
            }
        }
    }
    EXPECT_GT(maskedPixels16, 0);  // the 16 x 16 masks are the mask slot's, not zeros
}

TEST_F(AssemblyTest, PalettesBeyondTheColourTableAreZero) {
    CreateFrom(test::MakeLogo(dir.File("logo.png"), 64));
    // A 4-bit grey picture in a 4-bit slot, an 8-bit picture with 3 colours in an 8-bit slot.
    std::vector<std::uint8_t> grey(48 * 48);
    // The width of 48 is a multiple of 16, so every row runs through all sixteen greys three
    // times.
    for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<std::uint8_t>(i % 16);
    PngPixels greyPng{48, 48, 0, 4, grey, {}, {}};
    // Every pixel uses index 1, yet all three palette colours are expected in the icon.
    PngPixels fewColours{32, 32, 3, 8, std::vector<std::uint8_t>(32 * 32, 1), {0, 0, 0, 200, 10, 10, 5, 5, 250}, {}};
    test::WriteBytes(dir.File("grey.png"), EncodePng(greyPng));
    test::WriteBytes(dir.File("few.png"), EncodePng(fewColours));
    // Loaded straight into the slots, past the creation step, which would have rewritten them in
    // its own palette layout.
    form->SlotImage(4, 1)->LoadPicture(dir.File("grey.png"));
    form->SlotImage(3, 2)->LoadPicture(dir.File("few.png"));
    TickOnly({{4, 1}, {3, 2}});
    Save(dir.File("p.ico"));
    ASSERT_TRUE(ui->errors.empty()) << ui->errors.front().toStdString();
    const TIconFileHeader icon = test::ReadIcon(dir.File("p.ico"));
    ASSERT_EQ(icon.idCount, 2);
    // A 4-bit grey widens to 8 bits as n * 17, so 15 becomes 255. Multiplying by 0x010101 repeats
    // it in red, green and blue.
    for (std::uint32_t n = 0; n < 16; ++n) EXPECT_EQ(icon.Images[1]->Palette[n], n * 17 * 0x010101u) << n;
    const auto& palette = icon.Images[0]->Palette;  // (3, 2) comes first
    EXPECT_EQ(palette[0], 0u);
    EXPECT_EQ(palette[1], 0x00c80a0au);
    EXPECT_EQ(palette[2], 0x000505fau);
    for (int n = 3; n < 256; ++n) ASSERT_EQ(palette[n], 0u) << n;
}

TEST_F(AssemblyTest, SavingAgainReplacesTheFile) {
    CreateFrom(test::MakeLogo(dir.File("logo.png"), 64));
    const std::string file = dir.File("again.ico");
    Save(file);
    TickOnly({{2, 4}});
    Save(file);
    EXPECT_TRUE(ui->errors.empty());
    EXPECT_EQ(test::ReadIcon(file).idCount, 1);
    // 872 is 40 bytes of header, 16 * 48 of colours and 16 * 4 of mask. The second icon is the
    // smaller one, so any remainder of the first would show in the size.
    EXPECT_EQ(fs::file_size(file), 6u + 16 + 872);
}

TEST_F(AssemblyTest, SlotsThatDoNotHoldTheirKindAreRefusedBeforeAnyFile) {
    struct Case {
        const char* what;
        // Run after the icons are created, so each case damages one slot of an otherwise complete
        // grid.
        std::function<void(TFormMain&)> spoil;
        const char* message;
    } cases[] = {
        {"ticked without a picture", [](TFormMain& f) { f.SlotImage(2, 2)->SetPicture(TPicture()); },
         "The \"24 bits\" 32x32 slot is ticked but holds no picture."},
        {"a picture of another depth",
         [](TFormMain& f) { f.SlotImage(3, 1)->SetPicture(f.SlotImage(1, 1)->Picture()); },
         "The \"8 bits\" 48x48 slot does not hold a 8-bit picture of 48 pixels: create the icons again."},
        {"a picture of another size",
         [](TFormMain& f) { f.SlotImage(1, 4)->SetPicture(f.SlotImage(1, 3)->Picture()); },
         "The \"XP Style\" 16x16 slot does not hold a 32-bit picture of 16 pixels: create the icons again."},
        {"an empty mask slot", [](TFormMain& f) { f.SlotImage(5, 3)->SetPicture(TPicture()); },
         "Scan line index out of range."},
    };
    const std::string file = dir.File("keep.ico");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Three bytes that no save would write; finding them afterwards shows that the refusal
        // came before the file was touched.
        test::WriteBytes(file, {9, 9, 9});
        // CreateFrom asserts that there are no errors, so the message of the previous case has to
        // go first.
        ui->errors.clear();
        // Fills the whole grid anew, which undoes the damage done by the previous case.
        CreateFrom(test::MakeLogo(dir.File("logo.png"), 64));
        c.spoil(*form);
        ui->errors.clear();
        Save(file);
        ASSERT_EQ(ui->errors.size(), 1u);
        EXPECT_EQ(ui->errors[0].toStdString(), c.message);
        EXPECT_EQ(test::ReadBytes(file), (std::vector<std::uint8_t>{9, 9, 9}));
        // The three are keep.ico, logo.png and tmp_image; a temporary file left behind would be a
        // fourth.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 3);  // no new file
    }
}

TEST_F(AssemblyTest, AFullDiskLeavesTheEarlierFileWhole) {
    CreateFrom(test::MakeLogo(dir.File("logo.png"), 64));
    const std::string file = dir.File("icon.ico");
    // With nothing ticked the earlier file is the six-byte empty icon, which is written before the
    // limit applies.
    TickOnly({});
    Save(file);
    const auto before = test::ReadBytes(file);
    // The 48 pixel slot at 32 bits alone has 9216 bytes of colours, so this icon is sure to pass
    // the limit of 8000.
    TickOnly({{1, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 1}, {3, 1}});
    // Files may grow to 8000 bytes only: writing the icon runs out of room.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Only the soft limit is lowered; the hard limit stays, so the process may raise the soft one
    // again.
    small.rlim_cur = 8000;
    setrlimit(RLIMIT_FSIZE, &small);
    Save(file);
    // Restored before the first assertion: a failing ASSERT returns at once and would leave the
    // limit on the tests that follow.
    setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_EQ(ui->errors.size(), 1u);
    EXPECT_EQ(ui->errors[0].toStdString(), "Cannot write file \"" + file + "\". File too large.");
    EXPECT_EQ(test::ReadBytes(file), before);
    for (const auto& e : fs::directory_iterator(dir.Path()))
        EXPECT_EQ(e.path().filename().string().find(".pixvane-"), std::string::npos) << e.path();
}

TEST_F(AssemblyTest, AFileThatCannotBeCreatedIsReported) {
    // Nothing is ticked, so no slot can be refused and the missing folder is the only obstacle.
    // The save must not create that folder.
    Save(dir.File("no-such-folder/icon.ico"));
    ASSERT_EQ(ui->errors.size(), 1u);
    EXPECT_TRUE(ui->errors[0].startsWith("Cannot create file")) << ui->errors[0].toStdString();
    EXPECT_FALSE(fs::exists(dir.File("no-such-folder")));
}

TEST_F(AssemblyTest, CancellingTheSaveWritesNothing) {
    // An empty answer is how the dialog reports that the user cancelled.
    ui->answers.push_back("");
    form->Run([this] { form->ButtonSaveIconClick(); });
    EXPECT_TRUE(ui->errors.empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);  // tmp_image
}

// "Load Icon File..." does nothing yet: a user's click on it must not ask
// for a file or touch the grid.
TEST_F(AssemblyTest, LoadIconFileCannotBeClicked) {
    CreateFrom(test::MakeLogo(dir.File("logo.png"), 64));
    const std::vector<std::uint8_t> before = form->SlotImage(1, 1)->Picture().Graphic()->Bytes();
    form->show();
    // Bait: a handler that asked for a file would take this answer, and the count checked below
    // would drop to 0.
    ui->answers.push_back(dir.File("never.ico"));
    // A mouse event, unlike a direct call of the handler, is ignored by a disabled button, and
    // that is what a user would meet.
    QTest::mouseClick(form->findChild<QWidget*>("Button2"), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(ui->answers.size(), 1u) << "a file was asked for";
    EXPECT_TRUE(ui->errors.empty());
    EXPECT_EQ(form->SlotImage(1, 1)->Picture().Graphic()->Bytes(), before);
}

}  // namespace
}  // namespace pixvane
