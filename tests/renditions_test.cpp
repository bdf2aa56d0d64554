// Slot renditions: "Create all icons" and drops onto slots, the argument
// lists to the letter, every slot in the layout icon assembly reads, and
// failures that leave the grid as it was.
#include <gtest/gtest.h>

#include "render/Renditions.h"
#include "support/WindowSupport.h"

namespace pixvane {
namespace {

namespace fs = std::filesystem;

// Drives the form as a user would and looks at both ends: the argument lists recorded by magick
// and the pictures that end up in the slots. Rows 1 to 4 are the colour depths, row 5 the masks,
// and the columns are the sizes.
struct RenditionsTest : test::WindowFixture {
    void Create() { form->Run([this] { form->BitBtnCreateClick(); }); }
    // The source comes first here, while the handler takes the slot first. Passing one slot as
    // both stands for a plain click on it.
    void Drop(TImage* source, TImage* slot) { form->Run([&] { form->ImageIconDragDrop(slot, source); }); }

    // What every slot must hold after a rendition.
    void ExpectLayout(int r, int c) {
        SCOPED_TRACE(testing::Message() << "slot " << r << "," << c);
        const TPicture& picture = form->SlotImage(r, c)->Picture();
        ASSERT_FALSE(picture.Empty());
        const int size = IconSizes[c];
        ASSERT_EQ(picture.Graphic()->Width(), size);
        ASSERT_EQ(picture.Graphic()->Height(), size);
        // The row's entry is written from these bytes: its depth and colour
        // count must be what the row's table entries say.
        if (r == MaskRow) {
            ASSERT_NE(picture.Bitmap(), nullptr);
            EXPECT_EQ(picture.Bitmap()->BitCount(), IconBitCounts[r]);
            return;
        }
        const TPngImage* png = picture.Png();
        ASSERT_NE(png, nullptr);
        // These are PNG colour types: 6 is RGB with alpha, 2 is plain RGB and 3 is a palette
        // image, wanted for rows 3 and 4.
        EXPECT_EQ(png->ColorType(), r == 1 ? 6 : r == 2 ? 2 : 3);
        const int channels = png->ColorType() == 6 ? 4 : png->ColorType() == 2 ? 3 : 1;
        // Depth per channel times channels gives bits per pixel: 8 x 4 = 32, 8 x 3 = 24, and 8 or
        // 4 for a palette. A 16-bit RGBA image would give 64 and fail.
        EXPECT_EQ(png->BitDepth() * channels, IconBitCounts[r]);
        if (IconColorCounts[r] != 0) {
            const auto table = png->ColorTable();
            // A palette may be smaller than the row's colour count, since a simple picture needs
            // few colours, but a larger one would not fit the entry.
            ASSERT_LE(png->PaletteSize(), IconColorCounts[r]);
            // Pixels hidden by the mask must be black for the Windows drawing rule to leave the
            // screen alone, and a palette image can only hold black if its table does. The table
            // has four bytes to an entry, of which the first three are the colour.
            bool black = false;
            for (int n = 0; n < png->PaletteSize(); ++n)
                black = black || (table[4 * n] | table[4 * n + 1] | table[4 * n + 2]) == 0;
            EXPECT_TRUE(black) << "no black in the colour table";
        }
    }

    // Mask bit of a slot's pixel: true where the icon is transparent.
    bool MaskSet(int c, int x, int y) {
        const auto row = form->SlotImage(5, c)->Picture().Bitmap()->ScanLine(y);
        // Eight pixels share a byte with the leftmost in the highest bit: x = 13 is byte 1, bit
        // 0x04.
        return row[x / 8] & (0x80 >> (x % 8));
    }
};

TEST_F(RenditionsTest, CreateAllIconsRunsTheTwentyRecipesInOrderThenTheModernRow) {
    LoadSource(test::MakeLogo(dir.File("logo.png"), 64));
    // Loading comes first and its calls, if any, are dropped, so that index 0 below is the first
    // call made by the command.
    magick->calls.clear();
    Create();
    ASSERT_TRUE(ui->errors.empty()) << ui->errors.front().toStdString();
    // Indexed by row minus one, as is kinds, whose digit goes into the output name: row 1 at size
    // 48 writes tmpdest48_7.png.
    const std::vector<std::vector<std::string>> options = {
        {"-matte"}, {"+matte"}, {"-colors", "256", "-dither"}, {"-colors", "16", "-dither"},
        {"-fx", "A", "-negate", "+matte"}};
    const char* kinds[] = {"7", "6", "3", "2", "1"};
    // The twenty, then the modern row from the same picture: the 256 x 256
    // PNG image, and each other size with its mask.
    ASSERT_EQ(magick->calls.size(), 29u);
    // Builds the argument list of one modern image, or of its mask. These use the row 1 and row 5
    // recipes at other sizes.
    auto recipe = [this](const std::string& size, bool mask) {
        TArgumentList expected{Work("tmp.png")};
        if (mask) expected.insert(expected.end(), {"-fx", "A", "-negate", "+matte", "-resize", size + "x" + size + "!",
                                                   "-threshold", "65534", Work("tmpdest" + size + "_1.bmp")});
        else expected.insert(expected.end(), {"-matte", "-resize", size + "x" + size + "!", Work("tmpdest" + size + "_7.png")});
        return expected;
    };
    EXPECT_EQ(magick->calls[20], recipe("256", false));
    // Calls 0 to 19 are the grid and 20 is the 256 image, so the pairs start at 21, image before
    // mask.
    std::size_t at = 21;
    for (const char* size : {"96", "64", "40", "20"}) {
        EXPECT_EQ(magick->calls[at++], recipe(size, false));
        EXPECT_EQ(magick->calls[at++], recipe(size, true));
    }
    for (int size : ModernSizes) {
        EXPECT_FALSE(form->ModernImage(size)->Picture().Empty());
        EXPECT_FALSE(form->ModernCheckBox(size)->isChecked()) << "the default icon is the grid's";
    }
    // One announcement must carry the whole batch, so the lists are known together and not slot by
    // slot.
    ASSERT_EQ(magick->announced.size(), 1u);
    EXPECT_EQ(magick->announced[0], magick->calls);  // announced as they came
    int call = 0;
    for (int r = 1; r <= 5; ++r) {
        for (int c = 1; c <= 4; ++c, ++call) {
            const std::string size = std::to_string(IconSizes[c]);
            TArgumentList expected{Work("tmp.png")};
            expected.insert(expected.end(), options[r - 1].begin(), options[r - 1].end());
            // The "!" makes ImageMagick use the exact size and ignore the picture's proportions;
            // without it, a picture that is not square would miss the slot's width or height.
            expected.insert(expected.end(), {"-resize", size + "x" + size + "!"});
            // On a 16-bit scale a fully transparent pixel is 65535 after the negation. Just that
            // value lies above 65534 and stays white, so pixels blended by the resize turn black,
            // that is, opaque.
            if (r == 5) expected.insert(expected.end(), {"-threshold", "65534"});
            expected.push_back(Work("tmpdest" + size + "_" + kinds[r - 1] + (r == 5 ? ".bmp" : ".png")));
            EXPECT_EQ(magick->calls[call], expected);
            ExpectLayout(r, c);
            // Check boxes are looked up for rows 1 to 4 only; the mask row is left out.
            if (r <= 4) {
                EXPECT_TRUE(form->SlotCheckBox(r, c)->isChecked());
            }
        }
    }
    // One list is spelled out in full, so that a slip in the way the loop builds its expectations
    // cannot go unseen. Call 9 is row 3, column 2: 2 x 4 + 1.
    EXPECT_EQ(magick->calls[9], (TArgumentList{Work("tmp.png"), "-colors", "256", "-dither", "-resize", "32x32!",
                                               Work("tmpdest32_3.png")}));
}

TEST_F(RenditionsTest, EverySourceKindGivesEverySlotItsLayout) {
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 96);
    // The extension in name decides the format ImageMagick writes, and make supplies the picture.
    // Between them they vary colour type, sample depth and shape, down to a single pixel.
    struct Source {
        const char* name;
        std::string make;
        bool transparentCorners;
    } sources[] = {
        {"logo.png", "'" + logo + "'", true},
        {"photo.jpg", "-seed 5 -size 160x120 plasma:", false},
        {"grey.png", "-size 64x64 gradient:white-black -colorspace Gray", false},
        {"deep.png", "'" + logo + "' -depth 16", true},
        {"palette.gif", "'" + logo + "' -colors 8", true},
        {"dot.png", "-size 1x1 xc:'#ff8000'", false},
        {"strip.png", "-size 2000x10 gradient:red-blue", false},
    };
    for (const Source& source : sources) {
        SCOPED_TRACE(source.name);
        const std::string file = dir.File(std::string("src-") + source.name);
        ASSERT_EQ(test::RunConvert(source.make + " '" + file + "'"), 0);
        LoadSource(file);
        Create();
        ASSERT_TRUE(ui->errors.empty()) << ui->errors.front().toStdString();
        for (int r = 1; r <= 5; ++r)
            for (int c = 1; c <= 4; ++c) ExpectLayout(r, c);
        for (int c = 1; c <= 4; ++c) {
            const int last = IconSizes[c] - 1;
            // Opposite corners catch a mask that is right at one end only. The centre is opaque in
            // each source, so its mask bit must be clear, which also rules out an all-white mask.
            EXPECT_EQ(MaskSet(c, 0, 0), source.transparentCorners) << "column " << c;
            EXPECT_EQ(MaskSet(c, last, last), source.transparentCorners) << "column " << c;
            EXPECT_FALSE(MaskSet(c, last / 2, last / 2)) << "column " << c;
        }
    }
}

TEST_F(RenditionsTest, MaskIsWhiteExactlyWhereTheIconIsFullyTransparent) {
    // A hard-edged square on a transparent ground: pixels near the edge mix
    // both and must stay black (opaque) in the mask.
    const std::string file = dir.File("square.png");
    // The source has the size of column 1, so that column keeps its hard edge, while the smaller
    // ones get the blended pixels this test is about.
    ASSERT_EQ(test::RunConvert("-size 48x48 xc:none -fill red -draw 'rectangle 12,12 35,35' '" + file + "'"), 0);
    LoadSource(file);
    Create();
    for (int c = 1; c <= 4; ++c) {
        const int size = IconSizes[c];
        const TPngImage* alpha = form->SlotImage(1, c)->Picture().Png();
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                if (MaskSet(c, x, y)) {
                    // This looks one way: a set mask bit needs alpha 0 in the 32-bit slot. An
                    // all-black mask would pass it, so the checks after the loop require a set bit
                    // outside the square and a clear one inside.
                    ASSERT_EQ(alpha->AlphaRow(y)[x], 0) << c << ": " << x << "," << y;
                }
    }
    EXPECT_TRUE(MaskSet(1, 0, 0));
    EXPECT_FALSE(MaskSet(1, 24, 24));
}

TEST_F(RenditionsTest, CreateWithoutASourceChangesNothing) {
    Create();
    ASSERT_EQ(ui->errors.size(), 1u);
    EXPECT_NE(ui->errors[0].indexOf("load an image first"), -1);
    EXPECT_TRUE(magick->calls.empty());
    // The missing picture must be noticed before the work file is written, not merely before the
    // library is called.
    EXPECT_FALSE(fs::exists(Work("tmp.png")));
    EXPECT_FALSE(form->SlotCheckBox(1, 1)->isChecked());
}

TEST_F(RenditionsTest, AFailureStopsAtTheFailingSlot) {
    LoadSource(test::MakeLogo(dir.File("logo.png"), 48));
    magick->calls.clear();
    magick->failMessage = "unable to open image";
    // Calls count from 0 along the rows, so slot (2, 3) is 1 x 4 + 2 = 6.
    magick->failAtCall = 6;  // slot (2, 3)
    Create();
    ASSERT_EQ(ui->errors.size(), 1u);
    // The form ends the library's message with a full stop.
    EXPECT_EQ(ui->errors[0], "unable to open image.");
    for (int r = 1; r <= 5; ++r) {
        for (int c = 1; c <= 4; ++c) {
            // True for the six slots rendered before the failure: row 1 and the first two of row
            // 2. They keep their pictures and ticks, while the failing slot and those after it
            // stay empty and unticked.
            const bool before = (r - 1) * 4 + c - 1 < 6;
            EXPECT_EQ(form->SlotImage(r, c)->Picture().Empty(), !before) << r << "," << c;
            if (r <= 4) {
                EXPECT_EQ(form->SlotCheckBox(r, c)->isChecked(), before) << r << "," << c;
            }
        }
    }
}

TEST_F(RenditionsTest, ASourceTheLibraryCannotReadEndsTheCommand) {
    form->ImageMain->SetPicture(TPicture());
    TPicture junk;
    // Sixty-four bytes of value 7 are no image, but the graphic itself is present, so ImageMain is
    // not empty.
    junk.SetGraphic(std::make_shared<TOpaqueGraphic>(GraphicKind::Icon, std::vector<std::uint8_t>(64, 7)));
    form->ImageMain->SetPicture(junk);
    Create();
    EXPECT_EQ(ui->errors.size(), 1u);
    EXPECT_TRUE(form->SlotImage(1, 1)->Picture().Empty());
    EXPECT_FALSE(form->SlotCheckBox(1, 1)->isChecked());
}

TEST_F(RenditionsTest, AMissingWorkFolderEndsTheCommand) {
    LoadSource(test::MakeLogo(dir.File("logo.png"), 48));
    // The folder is removed after loading, so the failure belongs to Create and not to the load.
    fs::remove_all(dir.Path() / "tmp_image");
    Create();
    EXPECT_EQ(ui->errors.size(), 1u);
    EXPECT_TRUE(form->SlotImage(1, 1)->Picture().Empty());
}

TEST_F(RenditionsTest, DropsRenderForTheSlotDroppedOn) {
    LoadSource(test::MakeLogo(dir.File("logo.png"), 64));
    magick->calls.clear();
    Drop(form->ImageMain, form->SlotImage(4, 1));
    ASSERT_TRUE(ui->errors.empty()) << ui->errors.front().toStdString();
    EXPECT_EQ(magick->calls.back(), (TArgumentList{Work("tmp.png"), "-colors", "16", "-dither", "-resize", "48x48!",
                                                   Work("tmpdest48_2.png")}));
    ExpectLayout(4, 1);
    EXPECT_FALSE(form->SlotCheckBox(4, 1)->isChecked());  // the check box is left alone

    // A mask slot dropped onto a colour slot hands the library a bitmap
    // under the name tmp.png.
    Drop(form->ImageMain, form->SlotImage(5, 2));
    Drop(form->SlotImage(5, 2), form->SlotImage(2, 3));
    ASSERT_TRUE(ui->errors.empty()) << ui->errors.front().toStdString();
    // The slot's bytes must arrive unchanged, not re-encoded as PNG to suit the file name.
    EXPECT_EQ(test::ReadBytes(Work("tmp.png")), form->SlotImage(5, 2)->Picture().Graphic()->Bytes());
    ExpectLayout(2, 3);

    // A plain click re-renders a colour slot by its own recipe.
    Drop(form->ImageMain, form->SlotImage(1, 2));
    magick->calls.clear();
    Drop(form->SlotImage(1, 2), form->SlotImage(1, 2));
    ASSERT_EQ(magick->calls.size(), 1u);
    // Element 0 of a list is the input file, so element 1 is the first option of the recipe.
    EXPECT_EQ(magick->calls[0][1], "-matte");
    EXPECT_EQ(magick->calls[0].back(), Work("tmpdest32_7.png"));
}

// A mask bitmap has no transparency of its own, so running the mask recipe on it would give an
// all-black mask and lose the icon's shape. The click must therefore make no call.
TEST_F(RenditionsTest, APlainClickOnAMaskSlotKeepsIt) {
    LoadSource(test::MakeLogo(dir.File("logo.png"), 64));
    Create();
    const auto before = form->SlotImage(5, 1)->Picture().Graphic()->Bytes();
    magick->calls.clear();
    Drop(form->SlotImage(5, 1), form->SlotImage(5, 1));
    EXPECT_TRUE(magick->calls.empty());
    EXPECT_EQ(form->SlotImage(5, 1)->Picture().Graphic()->Bytes(), before);
}

// Alpha is full everywhere, so its negation is 0 at each pixel and the threshold leaves it black.
// Column 3 is 24 pixels wide.
TEST_F(RenditionsTest, AnOpaquePictureDroppedOnAMaskSlotGivesAnAllBlackMask) {
    LoadSource(test::MakePhoto(dir.File("photo.png"), 40, 40));
    Drop(form->ImageMain, form->SlotImage(5, 3));
    ASSERT_TRUE(ui->errors.empty()) << ui->errors.front().toStdString();
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 24; ++x) ASSERT_FALSE(MaskSet(3, x, y));
}

TEST_F(RenditionsTest, AnEmptyViewDroppedOnASlotChangesNothing) {
    LoadSource(test::MakeLogo(dir.File("logo.png"), 64));
    Drop(form->ImageMain, form->SlotImage(3, 3));
    // The slot is filled first and its bytes are kept, so the test can tell an untouched slot from
    // one that was cleared. ImageSave has been given no picture here.
    const auto before = form->SlotImage(3, 3)->Picture().Graphic()->Bytes();
    magick->calls.clear();
    Drop(form->ImageSave, form->SlotImage(3, 3));
    EXPECT_EQ(ui->errors.size(), 1u);
    EXPECT_TRUE(magick->calls.empty());
    EXPECT_EQ(form->SlotImage(3, 3)->Picture().Graphic()->Bytes(), before);
}

}  // namespace
}  // namespace pixvane

namespace pixvane {
namespace {

// The service reuses the decoded input and the options before "-resize"
// across calls, and replaces "-fx A" by native code: every file that comes
// out must be the same, byte for byte, as running each list on its own.
TEST(ReusingService, WritesExactlyWhatSeparateConversionsWrite) {
    test::TempDir dir;
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 90);
    // The last source has partial alpha across its whole width, which tests the native replacement
    // of "-fx A" on values between clear and opaque.
    const std::string sources[] = {
        "'" + logo + "'",
        "-seed 5 -size 130x97 plasma:",
        "-size 64x64 gradient:white-black -colorspace Gray",
        "'" + logo + "' -depth 16",
        "'" + logo + "' -colors 8 -define png:color-type=3",
        "-size 300x7 gradient:'rgba(255,0,0,0.1)'-'rgba(0,0,255,0.9)'",
    };
    int n = 0;
    for (const std::string& make : sources) {
        SCOPED_TRACE(make);
        const std::string source = dir.File("source" + std::to_string(n++) + ".png");
        ASSERT_EQ(test::RunConvert(make + " '" + source + "'"), 0);
        // Indexed by the reuse flag: 0 holds the separate conversions, 1 the reusing ones.
        std::vector<std::vector<std::uint8_t>> outputs[2];
        for (bool reuse : {false, true}) {
            // Each mode has its own folder, so neither can pick up files the other left behind.
            const std::filesystem::path work = dir.Path() / (reuse ? "reuse" : "plain");
            std::filesystem::create_directories(work);
            // WorkDir is shared by the whole program and names where the renditions go, so it is
            // set before the form is built and cleared when the test ends.
            WorkDir = work.string() + "/";
            auto ui = std::make_shared<test::ScriptedUserInterface>();
            TFormMain form(std::make_unique<TMagickImage>(reuse, reuse ? WorkDir : ""), ui);
            // Answers are used in order: the first for the load dialog, the second for the save
            // dialog.
            ui->answers = {source, WorkDir + "icon.ico"};
            form.Run([&] { form.ButtonLoadImageClick(); });
            form.Run([&] { form.BitBtnCreateClick(); });
            form.Run([&] { form.ButtonSaveIconClick(); });
            ASSERT_TRUE(ui->errors.empty()) << ui->errors.front().toStdString();
            for (int r = 1; r <= 5; ++r)
                for (int c = 1; c <= 4; ++c)
                    outputs[reuse].push_back(test::ReadBytes(WorkDir + RenditionFileName(IconSizes[c], IconKinds[r])));
            // The icon comes after the 20 renditions, so it is output 20 in a failure message;
            // output i below that is row i / 4 + 1, column i % 4 + 1.
            outputs[reuse].push_back(test::ReadBytes(WorkDir + "icon.ico"));
        }
        for (std::size_t i = 0; i < outputs[0].size(); ++i)
            EXPECT_TRUE(outputs[0][i] == outputs[1][i]) << "output " << i << " differs";
    }
    WorkDir.clear();
}

}  // namespace
}  // namespace pixvane
