// The user's own files and names meet the program: every name is read as
// itself, every destination gets exactly the file asked for, and nothing
// the user owns is lost or written against its mode.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <set>

#include "support/WindowSupport.h"

namespace pixvane {
namespace {

namespace fs = std::filesystem;

std::set<std::string> FilesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

std::string Text(const std::string& file) {
    const auto bytes = test::ReadBytes(file);
    return {bytes.begin(), bytes.end()};
}

ino_t Inode(const std::string& file) {
    struct stat info {};
    ::stat(file.c_str(), &info);
    return info.st_ino;
}

struct UserFilesTest : test::WindowFixture {
    fs::path out;

    void SetUp() override {
        WindowFixture::SetUp();
        out = dir.Path() / "out";
        fs::create_directory(out);
    }
    QString Load(const std::string& file) { return Answer(file, [this] { form->ButtonLoadImageClick(); }); }
    QString Export(const std::string& file) { return Answer(file, [this] { form->ButtonSaveClick(); }); }
    QString SaveIcon(const std::string& file) { return Answer(file, [this] { form->ButtonSaveIconClick(); }); }
    // Runs a command with the dialog answered; the error box's text, if any.
    QString Answer(const std::string& file, const std::function<void()>& command) {
        ui->errors.clear();
        ui->answers.push_back(file);
        form->Run(command);
        return ui->errors.empty() ? QString() : ui->errors.front();
    }
    int SourceWidth() const { return form->ImageMain->Picture().Graphic()->Width(); }
    // ImageMagick's reading of the first picture in a file; "%" in the
    // name doubled, so that identify takes it literally.
    std::string Identify(std::string file) {
        for (auto at = file.find('%'); at != std::string::npos; at = file.find('%', at + 2)) file.insert(at, "%");
        return test::Capture("identify -format '%m %wx%h' \"" + file + "\"[0] 2>&1");
    }
};

// Names that the library would read as patterns, scene ranges, list files,
// coder prefixes or numbers: each loads as itself, exports and saves to
// exactly that name.
TEST_F(UserFilesTest, AnyNameIsReadAndWrittenAsItself) {
    const std::vector<std::string> names = {
        "pic[1]", "sprite[0]", "logo [2]", "star*", "x?", "{a,b}", "100%", "frame%d", "%x%o%[w]", "@list",
        "~home", "-dash", "with spaces", "png:fake", "ünïcödé ✓", std::string(240, 'n'),
    };
    int size = 20;
    for (const std::string& stem : names) {
        SCOPED_TRACE(stem);
        ++size;
        const std::string picture = test::MakeLogo(dir.File("source.png"), size);
        const std::string file = dir.File(stem + ".png");
        fs::rename(picture, file);
        ASSERT_EQ(Load(file), QString());
        EXPECT_EQ(SourceWidth(), size);

        const std::string exported = (out / (stem + ".bmp")).string();
        ASSERT_EQ(Export(exported), QString());
        EXPECT_EQ(Identify(exported), "BMP " + std::to_string(size) + "x" + std::to_string(size));
        const std::string icon = (out / (stem + ".ico")).string();
        ASSERT_EQ(SaveIcon(icon), QString());
        EXPECT_EQ(test::ReadBytes(icon).size(), 6u);
        EXPECT_EQ(FilesIn(out), (std::set<std::string>{stem + ".bmp", stem + ".ico"}));
        fs::remove(exported);
        fs::remove(icon);
    }
}

// Files whose names once made the library read their content as a list of
// further files: the first aborted the program, the second showed another
// picture. Both are refused as the pictures they are not.
TEST_F(UserFilesTest, AFileIsNeverReadAsAListOfFiles) {
    LoadSource(test::MakeLogo(dir.File("logo.png"), 24));
    const std::string other = test::MakePhoto(dir.File("other.png"), 50, 40);
    const fs::path regressions = fs::path(PIXVANE_SOURCE_DIR) / "tests" / "regressions";
    const std::string holiday = dir.File("holiday [1].png");
    test::WriteBytes(holiday, std::vector<std::uint8_t>(other.begin(), other.end()));
    for (const std::string& file : {(regressions / "crash [1].png").string(), (regressions / "msl [1].png").string(),
                                    holiday}) {
        SCOPED_TRACE(file);
        const QString error = Load(file);
        EXPECT_NE(error.indexOf(QString::fromStdString(file)), -1) << error.toStdString();
        EXPECT_EQ(SourceWidth(), 24);
    }
}

TEST_F(UserFilesTest, WhatIsNotARegularFileIsRefusedAtOnce) {
    LoadSource(test::MakeLogo(dir.File("logo.png"), 24));
    form->Run([this] { form->BitBtnCreateClick(); });  // announced work on the source
    const std::string fifo = dir.File("pipe.png");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string file, message;
    } cases[] = {
        {fifo, "Cannot open file \"" + fifo + "\". It is not a regular file."},
        {"/dev/zero", "Cannot open file \"/dev/zero\". It is not a regular file."},
        {out.string(), "Cannot open file \"" + out.string() + "\". Is a directory."},
        {dir.File("missing.png"), "Cannot open file \"" + dir.File("missing.png") + "\". No such file or directory."},
    };
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Load(c.file).toStdString(), c.message);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.file;
        EXPECT_EQ(SourceWidth(), 24);
    }
}

// Formats with files of their own beside the picture, and names with "%":
// exactly the files of converting straight to that name, nothing more.
TEST_F(UserFilesTest, ExportsMakeExactlyTheFilesOfAStraightConversion) {
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 30);
    LoadSource(logo);
    const fs::path straight = dir.Path() / "straight";
    for (const std::string name : {"pic.mpc", "page.html", "sprite[1].xpm", "frame%d.png", "50%.gif"}) {
        SCOPED_TRACE(name);
        fs::create_directory(straight);
        // The library's own command, given the name with "%" made literal,
        // run in that folder: a web page's map goes to the current folder.
        std::string literal = name;
        if (const auto at = literal.find('%'); at != std::string::npos) literal.insert(at, "%");
        test::Capture("cd '" + straight.string() + "' && convert '" + Work("tmpload.png") + "' '" +
                      (straight / literal).string() + "'");
        ASSERT_TRUE(fs::exists(straight / name));
        const std::string destination = (out / name).string();
        // An old file of that name is replaced.
        test::WriteBytes(destination, {1, 2, 3});
        ASSERT_EQ(Export(destination), QString());
        EXPECT_EQ(FilesIn(out), FilesIn(straight));
        if (fs::path(name).extension() == ".xpm" || fs::path(name).extension() == ".html") {  // text: same words
            std::string expected = Text((straight / name).string());
            for (auto at = expected.find(straight.string()); at != std::string::npos; at = expected.find(straight.string()))
                expected.replace(at, straight.string().size(), out.string());
            EXPECT_EQ(Text(destination), expected);
        }
        if (fs::path(name).extension() != ".html") {
            EXPECT_EQ(Identify(destination).substr(Identify(destination).find(' ')), " 30x30");
        }
        fs::remove_all(straight);
        fs::remove_all(out);
        fs::create_directory(out);
    }
    EXPECT_EQ(FilesIn(dir.Path()), (std::set<std::string>{"logo.png", "out", "tmp_image"}));
}

TEST_F(UserFilesTest, FormatsTheLibraryCannotWriteAreRefusedFirst) {
    LoadSource(test::MakeLogo(dir.File("logo.png"), 16));
    // Also writers that make no picture file: a display, nothing, a drawing.
    for (const char* ext : {"wmf", "fpx", "zzzq", "mvg", "null", "x", "histogram"}) {
        const std::string file = (out / (std::string("old.") + ext)).string();
        test::WriteBytes(file, {7, 7});
        std::string format = ext;
        for (char& c : format) c = static_cast<char>(std::toupper(c));
        EXPECT_EQ(Export(file).toStdString(), "ImageMagick cannot write " + format + " files.");
        EXPECT_EQ(test::ReadBytes(file), (std::vector<std::uint8_t>{7, 7}));
    }
    EXPECT_EQ(FilesIn(out), (std::set<std::string>{"old.fpx", "old.wmf", "old.zzzq", "old.mvg", "old.null", "old.x",
                                                   "old.histogram"}));
}

// Links stay links, hard links share the new content, modes are kept,
// and every failure names the user's file with its cause.
TEST_F(UserFilesTest, DestinationsKeepTheirLinksAndModes) {
    LoadSource(test::MakeLogo(dir.File("logo.png"), 24));
    form->Run([this] { form->BitBtnCreateClick(); });
    using Command = QString (UserFilesTest::*)(const std::string&);
    for (auto [command, ext] : {std::pair<Command, std::string>{&UserFilesTest::Export, ".png"},
                                {&UserFilesTest::SaveIcon, ".ico"}}) {
        SCOPED_TRACE(ext);
        const std::string target = (out / ("target" + ext)).string(), link = (out / ("link" + ext)).string();
        test::WriteBytes(target, {1});
        ::chmod(target.c_str(), 0640);
        fs::create_symlink("target" + ext, link);
        EXPECT_EQ((this->*command)(link), QString());
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_GT(fs::file_size(target), 6u);
        struct stat info {};
        ::stat(target.c_str(), &info);
        EXPECT_EQ(info.st_mode & 0777, 0640u);

        const std::string second = (out / ("second" + ext)).string();
        fs::create_hard_link(target, second);
        const ino_t inode = Inode(target);
        test::WriteBytes(target, {2});
        EXPECT_EQ((this->*command)(second), QString());
        EXPECT_EQ(Inode(target), inode);
        EXPECT_EQ(test::ReadBytes(target), test::ReadBytes(second));
        EXPECT_GT(fs::file_size(target), 6u);

        const std::string missing = dir.File("no-folder/x" + ext);
        EXPECT_EQ((this->*command)(missing).toStdString(),
                  "Cannot create file \"" + missing + "\". No such file or directory.");
        EXPECT_EQ((this->*command)(out.string()).toStdString(), "Cannot create file \"" + out.string() + "\". Is a directory.");
        // The longest name the file system takes still works.
        const std::string longest = (out / (std::string(255 - ext.size(), 'L') + ext)).string();
        EXPECT_EQ((this->*command)(longest), QString());
        EXPECT_TRUE(fs::exists(longest));
        EXPECT_EQ(FilesIn(out), (std::set<std::string>{"target" + ext, "link" + ext, "second" + ext,
                                                        fs::path(longest).filename().string()}));
        fs::remove_all(out);
        fs::create_directory(out);
    }
}

TEST_F(UserFilesTest, AFullDiskDuringAnExportKeepsTheOldFile) {
    LoadSource(test::MakePhoto(dir.File("photo.png"), 400, 300));
    const std::string file = (out / "big.txt").string();
    test::WriteBytes(file, {9, 9, 9});
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 1000000;  // the work file fits, the text of every pixel not
    setrlimit(RLIMIT_FSIZE, &small);
    const QString error = Export(file);
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_NE(error.indexOf(QString::fromStdString(file)), -1) << error.toStdString();
    EXPECT_EQ(test::ReadBytes(file), (std::vector<std::uint8_t>{9, 9, 9}));
    EXPECT_EQ(FilesIn(out), std::set<std::string>{"big.txt"});
}

// A link in the work folder is replaced, never written through.
TEST_F(UserFilesTest, WorkFilesNeverFollowLinks) {
    const std::string victim = dir.File("victim.txt");
    test::WriteBytes(victim, {4, 2});
    for (const char* name : {"tmpload.png", "tmp.png", "tmpdest48_7.png", "tmpdest16_1.bmp"})
        fs::create_symlink(victim, Work(name));
    LoadSource(test::MakeLogo(dir.File("logo.png"), 40));
    form->Run([this] { form->BitBtnCreateClick(); });
    form->Run([this] { form->ImageIconDragDrop(form->SlotImage(1, 1), form->ImageMain); });
    EXPECT_TRUE(ui->errors.empty());
    EXPECT_EQ(test::ReadBytes(victim), (std::vector<std::uint8_t>{4, 2}));
    for (const char* name : {"tmpload.png", "tmp.png", "tmpdest48_7.png", "tmpdest16_1.bmp"})
        EXPECT_FALSE(fs::is_symlink(Work(name))) << name;
}

// What only another user than root can see: a read-only file is refused,
// a writable file in a folder the user cannot write to is still saved. As
// root, the test runs these steps again in a child process as "nobody".
constexpr const char* AsNobodyVariable = "PIXVANE_TEST_AS_NOBODY";

void ProtectedDestinations(UserFilesTest& t, const fs::path& shared) {
    const std::string readOnly = (shared / "ro" / "keep").string();
    const std::string inLocked = (shared / "locked" / "open").string();
    for (const std::string ext : {".png", ".ico"}) {
        SCOPED_TRACE(ext);
        auto command = ext == ".png" ? &UserFilesTest::Export : &UserFilesTest::SaveIcon;
        EXPECT_EQ((t.*command)(readOnly + ext).toStdString(),
                  "Cannot create file \"" + readOnly + ext + "\". Permission denied.");
        EXPECT_EQ(test::ReadBytes(readOnly + ext), std::vector<std::uint8_t>{5});
        EXPECT_EQ((t.*command)(inLocked + ext), QString());
        EXPECT_GT(fs::file_size(inLocked + ext), 6u);
    }
    EXPECT_EQ(FilesIn(shared / "ro"), (std::set<std::string>{"keep.ico", "keep.png"}));
    EXPECT_EQ(FilesIn(shared / "locked"), (std::set<std::string>{"open.ico", "open.png"}));
    // A work folder the user may not write to is named with the real cause.
    ::chmod(WorkDir.c_str(), 0555);
    EXPECT_EQ(t.Load(t.dir.File("logo.png")).toStdString(),
              "Cannot create file \"" + WorkDir + "tmpload.png\". Permission denied.");
    ::chmod(WorkDir.c_str(), 0755);
}

TEST_F(UserFilesTest, ProtectedDestinations) {
    if (const char* shared = std::getenv(AsNobodyVariable)) {
        LoadSource(test::MakeLogo(dir.File("logo.png"), 24));
        form->Run([this] { form->BitBtnCreateClick(); });
        ProtectedDestinations(*this, shared);
        return;
    }
    const fs::path shared = dir.Path() / "shared";
    fs::create_directories(shared / "ro");
    fs::create_directories(shared / "locked");
    for (const char* name : {"ro/keep.png", "ro/keep.ico"}) {
        test::WriteBytes((shared / name).string(), {5});
        ::chmod((shared / name).c_str(), 0444);
    }
    for (const char* name : {"locked/open.png", "locked/open.ico"}) {
        test::WriteBytes((shared / name).string(), {6});
        ::chmod((shared / name).c_str(), 0666);
    }
    ::chmod((shared / "locked").c_str(), 0555);
    if (::geteuid() != 0) {
        LoadSource(test::MakeLogo(dir.File("logo.png"), 24));
        form->Run([this] { form->BitBtnCreateClick(); });
        ProtectedDestinations(*this, shared);
        return;
    }
    // Root may write anything: ask again as nobody, in a fresh process.
    for (const fs::path& p : {dir.Path(), shared}) ::chmod(p.c_str(), 0755);
    ::chmod((shared / "ro").c_str(), 0777);
    const int status = test::RunTestsAgain("UserFilesTest.ProtectedDestinations", AsNobodyVariable, shared.string(), true);
    if (status == 3) GTEST_SKIP() << "cannot become nobody here";
    EXPECT_EQ(status, 0) << "the checks as nobody failed (their output is above)";
}

}  // namespace
}  // namespace pixvane
