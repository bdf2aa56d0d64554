// "Load Image...", "Save Image..." and plain drops: what reaches the source
// view, what reaches the disk, and that bad input costs the user nothing.
#include <QTest>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/SceneFiles.h"
#include "platform/Leftovers.h"
#include "support/WindowSupport.h"

namespace pixvane {
namespace {

namespace fs = std::filesystem;

// Runs the form's load and save buttons and checks the result on screen, on disk and in the
// recorded library calls. A test queues a dialog answer in ui->answers and then runs the click
// handler through form->Run, so the answer has to be there first. A loaded file becomes the work
// file tmpload.png and is shown in ImageMain; an export goes from that work file through a private
// folder to the chosen name. Messages collect in ui->errors and library calls in magick->calls, so
// a test that expects a second error clears the first one.
struct LoadExportTest : test::WindowFixture {
    std::string Identify(const std::string& file) {
        // Gives format and size, as in "PNG 12x6". Each frame prints a line of its own and head
        // keeps the first; error text is merged in, so a failed identify returns its message
        // instead of nothing.
        return test::Capture("identify -format '%m %wx%h\\n' '" + file + "' 2>&1 | head -1");
    }
    void LoadExpectingError(const std::string& file) {
        ui->answers.push_back(file);
        form->Run([this] { form->ButtonLoadImageClick(); });
        // A failed ASSERT leaves this helper but not the test that called it, which goes on with
        // its own checks.
        ASSERT_EQ(ui->errors.size(), 1u) << file;
        // Emptied so that the next call can again expect exactly one error.
        ui->errors.clear();
    }
    // Checks nothing itself: a caller looks at ui->errors afterwards, as some exports are meant to
    // fail.
    void Export(const std::string& destination) {
        ui->answers.push_back(destination);
        form->Run([this] { form->ButtonSaveClick(); });
    }
    int SourceWidth() const { return form->ImageMain->Picture().Graphic()->Width(); }
    std::vector<std::string> FilesIn(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
        // A directory iterator gives names in no fixed order; sorting lets tests compare with a
        // written list.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(LoadExportTest, LoadsPicturesOfManyKinds) {
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 40);
    struct Case {
        const char* name;
        // Pasted into a shell command as it stands, which is why rows quote file names and escape
        // parentheses. The icon row clones the 40-pixel logo at 16 and 64 pixels and deletes the
        // original, so 64 is the largest image left. For the animation and the two-page TIFF the
        // expected size is that of the first frame: 50x40, not 20x10.
        std::string make;  // convert arguments producing the file
        int width, height;
    } cases[] = {
        {"photo.jpg", "-seed 3 -size 120x90 plasma:", 120, 90},
        {"flat.gif", "'" + logo + "'", 40, 40},
        {"anim.gif", "-delay 10 -size 30x20 xc:red xc:blue xc:green", 30, 20},
        {"picture.bmp", "-size 33x17 gradient:white-black", 33, 17},
        {"pages.tif", "-size 50x40 xc:red -size 20x10 xc:blue", 50, 40},
        {"icon.ico", "'" + logo + "' \\( -clone 0 -resize 16x16 \\) \\( -clone 0 -resize 64x64 \\) -delete 0", 64, 64},
        {"big.png", "-size 900x300 gradient:red-yellow", 900, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.File(c.name);
        ASSERT_EQ(test::RunConvert(c.make + " '" + file + "'"), 0);
        LoadSource(file);
        // Of an icon file, the library is given its largest image alone,
        // in a copy of ours.
        const bool icon = fs::path(file).extension() == ".ico";
        // Stops here unless there are two arguments, since the checks below index both.
        ASSERT_EQ(magick->calls.back().size(), 2u);
        if (icon) {
            // rfind with position 0 can match only at the start, so this asks whether the path
            // begins with the prefix.
            EXPECT_EQ(magick->calls.back()[0].rfind(PrivateFolder() + "icon-", 0), 0u) << magick->calls.back()[0];
            EXPECT_EQ(magick->calls.back()[1], Work("tmpload.png"));
        } else {
            EXPECT_EQ(magick->calls.back(), (TArgumentList{file, Work("tmpload.png")}));
        }
        EXPECT_EQ(SourceWidth(), c.width);
        EXPECT_EQ(form->ImageMain->Picture().Graphic()->Height(), c.height);
        EXPECT_NE(form->ImageMain->Picture().Png(), nullptr);
        // ImageMagick numbers its output files when several frames go to a single-image format
        // such as PNG, and the GIF and TIFF rows have several.
        EXPECT_EQ(SceneFiles(Work("tmpload.png")).size(), 0u);  // no numbered leftovers
    }
}

// The work file keeps every pixel: unpacked for a PNG or JPEG, whose
// header tells that it is not too large; packed for other formats.
TEST_F(LoadExportTest, TheWorkFileIsUnpackedWhereItsSizeIsKnown) {
    // The first deflate block of the image data is a stored one.
    auto unpacked = [](const std::string& png) {
        const auto bytes = test::ReadBytes(png);
        const std::string idat = "IDAT";
        const auto at = std::search(bytes.begin(), bytes.end(), idat.begin(), idat.end());
        // After the four type letters come two bytes of zlib header, so at[6] is the first deflate
        // byte. Bit 0 marks the final block and bits 1 and 2 hold its type, 0 being stored: 0x01
        // gives 0, while 0x05 gives 2, a compressed block. The distance test also covers a missing
        // IDAT, where the distance is 0.
        return bytes.end() - at > 6 && (at[6] >> 1 & 3) == 0;
    };
    // Written before the loop because its row has no convert arguments.
    test::MakeLogo(dir.File("logo.png"), 512);
    const struct Case {
        const char* name;
        const char* make;  // convert arguments producing the file; none for the logo
        bool packed;
    } cases[] = {
        {"logo.png", nullptr, false},
        {"noise.png", "-seed 5 -size 512x512 xc: +noise Random -alpha set -channel A -evaluate set 60% +channel", false},
        {"photo.jpg", "-seed 5 -size 512x512 plasma: -attenuate 0.3 +noise Gaussian -quality 92", false},
        {"gradient.gif", "-size 512x512 radial-gradient:white-navy -colors 64", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.File(c.name);
        if (c.make) {
            ASSERT_EQ(test::RunConvert(std::string(c.make) + " '" + file + "'"), 0);
        }
        LoadSource(file);
        EXPECT_EQ(unpacked(Work("tmpload.png")), !c.packed);
        // Both files are decoded by ImageMagick, so a difference in packing cannot show here, only
        // a changed pixel.
        EXPECT_EQ(test::MagickRgba(Work("tmpload.png")), test::MagickRgba(file));
    }
}

// Drawings are drawn by librsvg at their own size scaled up to at least 256
// pixels, aspect kept, without outlines the drawing does not have, and
// without reaching files outside it.
TEST_F(LoadExportTest, LoadsSvgDrawingsSharpAndAsDrawn) {
    // The longer side is brought up to 256: 64x48 is scaled by 4 to 256x192, and the 20x10 view
    // box, which has no width or height beside it, by 12.8 to 256x128. At 600x300 the drawing is
    // already large enough and keeps its size.
    struct Case {
        const char* name;
        std::string svg;
        int width, height;
    } cases[] = {
        {"circle.svg",
         "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'><circle cx='8' cy='8' r='6' fill='red'/>"
         "<image href='file:///etc/hostname' x='0' y='0' width='4' height='4'/></svg>",
         256, 256},
        {"wide.svg",
         "<svg xmlns='http://www.w3.org/2000/svg' width='64' height='48'>"
         "<rect x='4' y='4' width='56' height='40' fill='#ff0000'/></svg>",
         256, 192},
        {"box only.svg", "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 20 10'><rect width='20' height='10' fill='red'/></svg>",
         256, 128},
        {"big.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='600' height='300'><rect width='600' height='300' fill='red'/></svg>",
         600, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string svg = dir.File(c.name);
        test::WriteBytes(svg, std::vector<std::uint8_t>(c.svg.begin(), c.svg.end()));
        LoadSource(svg);
        EXPECT_EQ(SourceWidth(), c.width);
        EXPECT_EQ(form->ImageMain->Picture().Graphic()->Height(), c.height);
        // Every pixel that shows is the fill's red: no dark ring, no picture
        // from another file.
        const auto rgba = test::MagickRgba(Work("tmpload.png"));
        // Must hold before the loop, which reads four bytes at a time.
        ASSERT_EQ(rgba.size(), std::size_t(c.width) * c.height * 4);
        for (std::size_t i = 0; i < rgba.size(); i += 4) {
            // A fully transparent pixel shows no colour, so its RGB is free. Half-covered edge
            // pixels are still checked, and that is where a dark outline would appear.
            if (rgba[i + 3] == 0) continue;
            ASSERT_TRUE(rgba[i] >= 250 && rgba[i + 1] <= 5 && rgba[i + 2] <= 5) << "pixel " << i / 4;
        }
    }
}

TEST_F(LoadExportTest, BadInputEndsTheLoadAndKeepsThePicture) {
    // Gives the view something to keep: the width of 24 has to survive four failed loads in a row.
    LoadSource(test::MakeLogo(dir.File("good.png"), 24));
    const auto bytes = test::ReadBytes(dir.File("good.png"));
    // The first half keeps a valid PNG start, so the damage shows only further into the file.
    test::WriteBytes(dir.File("cut.png"), std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 2));
    test::WriteBytes(dir.File("empty.png"), {});
    test::WriteBytes(dir.File("foreign.jpg"), std::vector<std::uint8_t>(300, 'x'));
    for (const char* name : {"missing.png", "cut.png", "empty.png", "foreign.jpg"}) {
        LoadExpectingError(dir.File(name));
        EXPECT_EQ(SourceWidth(), 24) << name;
    }
}

TEST_F(LoadExportTest, CancelledDialogsTouchNothing) {
    LoadSource(test::MakeLogo(dir.File("logo.png"), 24));
    const auto workBefore = test::ReadBytes(Work("tmpload.png"));
    // Counted after the first load, which makes a library call of its own; only calls added by the
    // two dialogs would change it.
    const std::size_t calls = magick->calls.size();
    ui->answers.push_back("");
    form->Run([this] { form->ButtonLoadImageClick(); });
    ui->answers.push_back("");
    form->Run([this] { form->ButtonSaveClick(); });
    EXPECT_EQ(magick->calls.size(), calls);
    EXPECT_EQ(test::ReadBytes(Work("tmpload.png")), workBefore);
    EXPECT_EQ(SourceWidth(), 24);
    EXPECT_TRUE(ui->errors.empty());
}

TEST_F(LoadExportTest, AMissingWorkFolderIsReported) {
    // The logo is written beside this folder, not in it, so the source stays readable and only the
    // work file has nowhere to go.
    fs::remove_all(dir.Path() / "tmp_image");
    LoadExpectingError(test::MakeLogo(dir.File("logo.png"), 24));
    EXPECT_TRUE(form->ImageMain->Picture().Empty());
}

TEST_F(LoadExportTest, ExportsToTheFormatTheNameAsksFor) {
    LoadSource(test::MakeLogo(dir.File("logo.png"), 44));
    for (const char* name : {"out.bmp", "out.jpg", "out.gif", "out.tif"}) {
        const std::string file = dir.File(name);
        Export(file);
        ASSERT_TRUE(ui->errors.empty()) << ui->errors.front().toStdString();
        const std::string format = fs::path(name).extension().string().substr(1);
        // The space before the size keeps a width such as 144 from matching.
        EXPECT_NE(Identify(file).find(" 44x44"), std::string::npos) << name << ": " << Identify(file);
        const TArgumentList& list = magick->calls.back();
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0], Work("tmpload.png"));
        // Written in a folder of the program's under its own name, then
        // copied into place.
        EXPECT_EQ(fs::path(list[1]).parent_path().parent_path().string() + "/", PrivateFolder());
        // ImageMagick picks the output format from the extension, so the private copy has to carry
        // the same name.
        EXPECT_EQ(fs::path(list[1]).filename(), name);
    }
    // A prefix is compared because ImageMagick can add a version digit, as in BMP3.
    EXPECT_EQ(Identify(dir.File("out.bmp")).substr(0, 3), "BMP");
}

TEST_F(LoadExportTest, ExportReplacesAnExistingFileWithoutAsking) {
    LoadSource(test::MakeLogo(dir.File("logo.png"), 20));
    const std::string file = dir.File("old.gif");
    // The old picture is 5x5 and the new one 20x20, so the size tells which of them is on disk.
    ASSERT_EQ(test::RunConvert("-size 5x5 xc:red '" + file + "'"), 0);
    // A mode that new files do not usually get, so finding it again shows that the replaced file's
    // permissions were kept.
    chmod(file.c_str(), 0640);
    Export(file);
    EXPECT_TRUE(ui->errors.empty());
    EXPECT_NE(Identify(file).find("20x20"), std::string::npos);
    struct stat info {};
    stat(file.c_str(), &info);
    // st_mode also holds the file type; the mask leaves the permission bits.
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_EQ(ui->dialogsShown, 2);  // the load's and the export's: no prompt
}

TEST_F(LoadExportTest, AFailedExportKeepsTheUsersFile) {
    LoadSource(test::MakeLogo(dir.File("logo.png"), 20));
    // A folder of its own, so that the listing below shows any file the export leaves beside the
    // user's.
    fs::create_directory(dir.Path() / "out");
    const std::string precious = (dir.Path() / "out" / "keep.png").string();
    ASSERT_EQ(test::RunConvert("-size 5x5 xc:red '" + precious + "'"), 0);
    const auto before = test::ReadBytes(precious);
    // Makes the library call fail with this text; the message shown to the user is the same with a
    // full stop added.
    magick->failMessage = "delegate library support not built-in";
    Export(precious);
    ASSERT_EQ(ui->errors.size(), 1u);
    EXPECT_EQ(ui->errors[0], "delegate library support not built-in.");
    EXPECT_EQ(test::ReadBytes(precious), before);
    EXPECT_EQ(FilesIn(dir.Path() / "out"), std::vector<std::string>{"keep.png"});

    // The real library refusing a format (its security policy) behaves the same.
    if (test::RunConvert("-size 2x2 xc:red '" + dir.File("probe.eps") + "'") == 0)
        GTEST_SKIP() << "this system's ImageMagick policy lets EPS files be written";
    // Lets calls reach the real library again, and the errors are emptied so that the next count
    // is the second export's alone.
    magick->failMessage.clear();
    ui->errors.clear();
    const std::string refused = (dir.Path() / "out" / "keep.eps").string();
    // The contents are PNG bytes under an .eps name; they only have to be the same afterwards.
    test::WriteBytes(refused, before);
    Export(refused);
    EXPECT_EQ(ui->errors.size(), 1u);
    EXPECT_EQ(test::ReadBytes(refused), before);
    EXPECT_EQ(FilesIn(dir.Path() / "out"), (std::vector<std::string>{"keep.eps", "keep.png"}));
}

TEST_F(LoadExportTest, AnUnwritableDestinationIsReported) {
    LoadSource(test::MakeLogo(dir.File("logo.png"), 20));
    // A folder that cannot be written to, whoever runs the test: its name is
    // a plain file's.
    test::WriteBytes(dir.File("plain"), {1});
    Export(dir.File("plain") + "/out.png");
    EXPECT_EQ(ui->errors.size(), 1u);
    EXPECT_EQ(test::ReadBytes(dir.File("plain")), std::vector<std::uint8_t>{1});
    // The window goes on: a good export works afterwards.
    ui->errors.clear();
    Export(dir.File("fine.png"));
    EXPECT_TRUE(ui->errors.empty());
}

TEST_F(LoadExportTest, ExportWithoutASourcePictureStopsFirst) {
    const std::string file = dir.File("stay.png");
    test::WriteBytes(file, {1, 2, 3});
    // Clicked directly, not through Export, because no dialog should open and so no answer is
    // queued.
    form->Run([this] { form->ButtonSaveClick(); });
    ASSERT_EQ(ui->errors.size(), 1u);
    EXPECT_NE(ui->errors[0].indexOf("load an image first"), -1);
    EXPECT_EQ(ui->dialogsShown, 0);
    EXPECT_TRUE(magick->calls.empty());
    EXPECT_FALSE(fs::exists(Work("tmpload.png")));
}

TEST_F(LoadExportTest, ExportSavesTheSourceViewNotTheExportView) {
    LoadSource(test::MakeLogo(dir.File("logo.png"), 30));
    // Puts the first picture in the export view as a drop would. The next load changes the source
    // view alone, so widths 30 and 50 tell the two apart.
    form->ImageSave->SetPicture(form->ImageMain->Picture());
    LoadSource(test::MakePhoto(dir.File("photo.png"), 50, 20));
    EXPECT_EQ(form->ImageSave->Picture().Graphic()->Width(), 30);  // the drop's copy stays
    Export(dir.File("out.bmp"));
    EXPECT_NE(Identify(dir.File("out.bmp")).find("50x20"), std::string::npos);
}

TEST_F(LoadExportTest, ABitmapInTheSourceViewIsExportedFromItsOwnBytes) {
    const std::string bmp = dir.File("mask.bmp");
    // One value for each pixel, 12 x 6 = 72, all set.
    test::WriteBytes(bmp, EncodeMonochromeBmp(12, 6, std::vector<std::uint8_t>(72, 1)));
    TPicture mask;
    mask.LoadFromFile(bmp);
    form->SlotImage(5, 1)->SetPicture(mask);
    // The target comes first and the dragged view second: the slot's bitmap ends up in the source
    // view.
    form->ImageDragDrop(form->ImageMain, form->SlotImage(5, 1));
    ASSERT_NE(form->ImageMain->Picture().Bitmap(), nullptr);
    Export(dir.File("out.png"));
    ASSERT_TRUE(ui->errors.empty()) << ui->errors.front().toStdString();
    EXPECT_EQ(test::ReadBytes(Work("tmpload.png")), test::ReadBytes(bmp));  // a bitmap under a .png name
    // ImageMagick recognises the input by its contents, so the bitmap is read in spite of its name
    // and a real PNG comes out.
    EXPECT_NE(Identify(dir.File("out.png")).find("PNG 12x6"), std::string::npos);
}

}  // namespace
}  // namespace pixvane
