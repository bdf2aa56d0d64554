// The window on a real desktop: files dropped from a file manager, slots
// clicked onto themselves, keys, a small screen, a system-wide install.
#include <QCheckBox>
#include <QDragEnterEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextDocument>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QMessageBox>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <set>
#include <chrono>
#include <ctime>
#include <functional>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "core/Progress.h"
#include "platform/WorkFolder.h"
#include "support/IconCheck.h"
#include "support/WindowSupport.h"

namespace pixvane {
namespace {

namespace fs = std::filesystem;

struct WindowUseTest : test::WindowFixture {
    // Drops these files from outside onto a view, as a file manager does;
    // whether the view took the drag.
    bool DropFiles(TImage* view, const std::vector<std::string>& files) {
        QMimeData data;
        QList<QUrl> urls;
        for (const auto& file : files) urls << QUrl::fromLocalFile(QString::fromStdString(file));
        data.setUrls(urls);
        const QPoint at(2, 2);
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view, &enter);
        if (!enter.isAccepted()) return false;
        QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view, &drop);
        return drop.isAccepted();
    }
    int Width(const TImage* view) const { return view->Picture().Graphic()->Width(); }
    // What "Save Icon File..." writes now, as stored images.
    std::vector<test::StoredImage> Saved(const std::string& name) {
        ui->answers.push_back(dir.File(name));
        form->Run([this] { form->ButtonSaveIconClick(); });
        EXPECT_TRUE(ui->errors.empty()) << ui->errors.front().toStdString();
        return test::StoredImages(test::ReadBytes(dir.File(name)));
    }
    // What the command line writes for these arguments, as stored images.
    std::vector<test::StoredImage> Written(std::vector<std::string> arguments, const std::string& name) {
        arguments.insert(arguments.begin(), "icon");
        arguments.insert(arguments.end(), {"-o", dir.File(name)});
        const test::Result run = test::Pixvane(arguments);
        EXPECT_EQ(run.status, 0) << run.err;
        return run.status ? std::vector<test::StoredImage>{} : test::StoredImages(test::ReadBytes(dir.File(name)));
    }
    // The ticked boxes of the grid and the modern row, by name.
    std::set<std::string> Ticked() const {
        std::set<std::string> ticked;
        for (const QCheckBox* check : form->findChildren<QCheckBox*>())
            if (check->isChecked()) ticked.insert(check->objectName().toStdString());
        return ticked;
    }
};

TEST_F(WindowUseTest, FilesDroppedFromOutside) {
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 60);
    const std::string photo = test::MakePhoto(dir.File("photo one.jpg"), 70, 50);
    // Onto the source view: loaded as "Load Image..." loads; of several, the first.
    EXPECT_TRUE(DropFiles(form->ImageMain, {logo, photo}));
    ASSERT_TRUE(ui->errors.empty()) << ui->errors.front().toStdString();
    EXPECT_EQ(Width(form->ImageMain), 60);
    // Onto a slot: that file, rendered for that slot alone.
    EXPECT_TRUE(DropFiles(form->SlotImage(3, 2), {photo}));
    ASSERT_TRUE(ui->errors.empty()) << ui->errors.front().toStdString();
    const TPngImage* slot = form->SlotImage(3, 2)->Picture().Png();
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->Width(), 32);
    EXPECT_EQ(slot->BitsPerPixel(), 8);
    EXPECT_EQ(Width(form->ImageMain), 60);
    EXPECT_TRUE(form->SlotImage(3, 1)->Picture().Empty());
    EXPECT_FALSE(form->SlotCheckBox(3, 2)->isChecked());
    // The export view takes no files.
    EXPECT_FALSE(DropFiles(form->ImageSave, {logo}));
    EXPECT_TRUE(form->ImageSave->Picture().Empty());
    // A file that is no picture ends with the error box; the slot stays.
    const auto before = form->SlotImage(3, 2)->Picture().Graphic()->Bytes();
    test::WriteBytes(dir.File("notes.png"), {'h', 'i'});
    EXPECT_TRUE(DropFiles(form->SlotImage(3, 2), {dir.File("notes.png")}));
    EXPECT_EQ(ui->errors.size(), 1u);
    EXPECT_EQ(form->SlotImage(3, 2)->Picture().Graphic()->Bytes(), before);
}

// A plain click drops a slot onto itself: no row's picture changes, however
// often (a 256- or 16-colour slot was quantised anew at each click).
TEST_F(WindowUseTest, ASlotClickedOntoItselfKeepsItsPicture) {
    LoadSource(test::MakePhoto(dir.File("photo.jpg"), 90, 70));
    form->Run([this] { form->BitBtnCreateClick(); });
    for (int r = 1; r <= SlotRows; ++r) {
        TImage* slot = form->SlotImage(r, 2);
        const auto before = slot->Picture().Graphic()->Bytes();
        for (int click = 0; click < 3; ++click) {
            QTest::mouseClick(slot, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
        }
        EXPECT_EQ(slot->Picture().Graphic()->Bytes(), before) << "row " << r;
    }
    EXPECT_TRUE(ui->errors.empty());
}

TEST_F(WindowUseTest, KeysOpenTheCommands) {
    form->show();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    struct Case {
        QKeySequence keys;
        int dialogs;  // dialogs shown by then
    } cases[] = {
        {QKeySequence(Qt::CTRL | Qt::Key_O), 1},
        {QKeySequence(Qt::CTRL | Qt::Key_S), 2},
    };
    for (const Case& c : cases) {
        ui->answers.push_back("");  // cancelled
        QTest::keySequence(form.get(), c.keys);
        EXPECT_EQ(ui->dialogsShown, c.dialogs) << c.keys.toString().toStdString();
    }
    // Without a source picture, Ctrl+E says so before any dialog.
    QTest::keySequence(form.get(), QKeySequence(Qt::CTRL | Qt::Key_E));
    ASSERT_EQ(ui->errors.size(), 1u);
    EXPECT_NE(ui->errors[0].indexOf("load an image first"), -1);
    // Return presses the focused button.
    auto* load = form->findChild<QPushButton*>("ButtonLoadImage");
    load->setFocus();
    ui->answers.push_back("");
    QTest::keyClick(load, Qt::Key_Return);
    EXPECT_EQ(ui->dialogsShown, 3);
}

// The modern row: a picture dropped on one of its slots renders that size
// (and its mask) alone; the slot is saved as the command line renders it.
TEST_F(WindowUseTest, AModernSlotTakesADropAndSavesIt) {
    const std::string photo = test::MakePhoto(dir.File("photo.jpg"), 120, 90);
    EXPECT_TRUE(DropFiles(form->ModernImage(40), {photo}));
    ASSERT_TRUE(ui->errors.empty()) << ui->errors.front().toStdString();
    EXPECT_EQ(Width(form->ModernImage(40)), 40);
    EXPECT_TRUE(form->ModernImage(64)->Picture().Empty());
    EXPECT_FALSE(form->ModernCheckBox(40)->isChecked());
    form->ModernCheckBox(40)->setChecked(true);
    EXPECT_EQ(Saved("window.ico"), Written({photo, "--sizes", "40", "--depths", "32"}, "cli.ico"));
    // A ticked modern slot that holds nothing says so.
    form->ModernCheckBox(96)->setChecked(true);
    ui->answers.push_back(dir.File("none.ico"));
    form->Run([this] { form->ButtonSaveIconClick(); });
    ASSERT_EQ(ui->errors.size(), 1u);
    EXPECT_NE(ui->errors[0].indexOf("96x96 slot is ticked but holds no picture"), -1) << ui->errors[0].toStdString();
    EXPECT_FALSE(fs::exists(dir.File("none.ico")));
}

// An icon file dropped on the grid fills the slots its images match, ticked,
// and the save writes every image not rendered anew as it was stored.
// The box that lists a dropped icon's other images fits a small screen
// however many there are: past a few lines, the list is in its details,
// which scroll.
TEST_F(WindowUseTest, TheListOfOtherImagesFitsTheScreen) {
    for (int count : {3, 300, 65535}) {
        SCOPED_TRACE(count);
        QStringList lines{"\"many.ico\" holds images that no slot takes:"};
        for (int i = 0; i < count; ++i) lines << QString("    1x1 32 bits, image %1").arg(i);
        const std::unique_ptr<QMessageBox> box = KeepOthersBox(lines.join('\n'), nullptr);
        EXPECT_LE(box->sizeHint().height(), 600);
        EXPECT_EQ(box->detailedText().isEmpty(), count < 16);
        EXPECT_TRUE(box->checkBox()->isChecked());
    }
}

TEST_F(WindowUseTest, AnIconDroppedOnTheGridIsEditedAndSavedBack) {
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 256);
    LoadSource(logo);
    form->Run([this] { form->BitBtnCreateClick(); });  // the grid ticked, to be replaced
    const std::string old = dir.File("old.ico");
    const std::vector<test::StoredImage> oldImages =
        Written({logo, "--depths", "32,8", "--sizes", "48,32,128", "--png", "256"}, "old.ico");
    ASSERT_EQ(oldImages.size(), 7u);

    // 128 pixels has no slot: asked about, kept.
    EXPECT_TRUE(DropFiles(form->SlotImage(2, 2), {old}));
    ASSERT_TRUE(ui->errors.empty()) << ui->errors.front().toStdString();
    ASSERT_EQ(ui->keepQuestions.size(), 1u);
    EXPECT_NE(ui->keepQuestions[0].indexOf("128x128, 32 bits"), -1) << ui->keepQuestions[0].toStdString();
    EXPECT_NE(ui->keepQuestions[0].indexOf("128x128, 8 bits"), -1);
    EXPECT_FALSE(ui->busyAtABox);
    EXPECT_EQ(Ticked(), (std::set<std::string>{"CheckBox1_1", "CheckBox1_2", "CheckBox3_1", "CheckBox3_2",
                                               "CheckBoxModern256"}));
    EXPECT_EQ(Width(form->ModernImage(256)), 256);
    // The renditions "Create all icons" made are gone where the icon has no
    // image, masks too: none can be saved beside the icon's by mistake.
    for (int r = 1; r <= SlotRows; ++r)
        for (int c = 1; c <= SlotColumns; ++c)
            EXPECT_EQ(form->SlotImage(r, c)->Picture().Empty(), !((r == 1 || r == 3) && c <= 2)) << r << "_" << c;
    for (int size : {96, 64, 40, 20}) EXPECT_TRUE(form->ModernImage(size)->Picture().Empty()) << size;
    EXPECT_EQ(test::ReadBytes(dir.File("old.ico")), (Saved("same.ico"), test::ReadBytes(dir.File("same.ico"))));

    // Left out when "Keep other entries" is unticked; a slot rendered anew
    // replaces its image, the others stay as they came.
    ui->keepOthers = false;
    EXPECT_TRUE(DropFiles(form->SlotImage(1, 1), {old}));
    const std::string red = dir.File("red.png");
    ASSERT_EQ(test::RunConvert("-size 300x300 xc:'#dd2222' '" + red + "'"), 0);
    EXPECT_TRUE(DropFiles(form->ModernImage(256), {red}));
    ASSERT_TRUE(ui->errors.empty()) << ui->errors.front().toStdString();
    std::vector<test::StoredImage> expected = oldImages;
    expected.erase(expected.begin() + 4);  // 8 bits, 128
    expected.erase(expected.begin() + 1);  // 32 bits, 128
    expected[0] = Written({red, "--png", "256", "--sizes", "16", "--depths", "32"}, "red.ico").at(0);
    EXPECT_EQ(Saved("edited.ico"), expected);
    // A grid slot dropped on renders its column's mask too (the edit left
    // none): saved as the command line renders that size and depth.
    EXPECT_TRUE(form->SlotImage(5, 2)->Picture().Empty());
    EXPECT_TRUE(DropFiles(form->SlotImage(3, 2), {red}));
    ASSERT_TRUE(ui->errors.empty()) << ui->errors.front().toStdString();
    EXPECT_FALSE(form->SlotImage(5, 2)->Picture().Empty());
    expected[4] = Written({red, "--sizes", "32", "--depths", "8"}, "red8.ico").at(0);
    EXPECT_EQ(Saved("edited8.ico"), expected);

    // An .icns: its images of up to 256 pixels, as stored, as PNG images of
    // an .ico (the renditions --png writes); what an .ico cannot hold named.
    ASSERT_EQ(test::Pixvane({"icon", logo, "-o", dir.File("old.icns"), "--sizes", "16,32,64,256,512"}).status, 0);
    EXPECT_TRUE(DropFiles(form->SlotImage(4, 4), {dir.File("old.icns")}));
    ASSERT_TRUE(ui->errors.empty()) << ui->errors.front().toStdString();
    ASSERT_EQ(ui->warnings.size(), 1u);
    EXPECT_NE(ui->warnings[0].indexOf("512x512 ic09"), -1) << ui->warnings[0].toStdString();
    EXPECT_EQ(Ticked(), (std::set<std::string>{"CheckBox1_2", "CheckBox1_4", "CheckBoxModern64", "CheckBoxModern256"}));
    const std::vector<test::StoredImage> pngs =
        Written({logo, "--png", "256,64,32,16", "--sizes", "16", "--depths", "32"}, "pngs.ico");
    const std::vector<test::StoredImage> fromIcns = Saved("fromicns.ico");
    ASSERT_EQ(fromIcns.size(), 4u);
    EXPECT_EQ(std::vector<test::StoredImage>(fromIcns.begin(), fromIcns.begin() + 3),
              std::vector<test::StoredImage>(pngs.begin(), pngs.begin() + 3));
    // The 16 one is run-length coded in the .icns: the same pixels, as PNG.
    EXPECT_TRUE(fromIcns[3].png);
    EXPECT_EQ(test::MagickRgba(dir.File("fromicns.ico") + "[3]"), test::MagickRgba(dir.File("pngs.ico") + "[3]"));

    // A file that is no icon, or a damaged one, ends with the error box and
    // changes no slot.
    test::WriteBytes(dir.File("broken.ico"), {0, 0, 1, 0, 5, 0, 16, 16});
    EXPECT_TRUE(DropFiles(form->SlotImage(1, 1), {dir.File("broken.ico")}));
    ASSERT_EQ(ui->errors.size(), 1u);
    EXPECT_NE(ui->errors[0].indexOf("damaged"), -1) << ui->errors[0].toStdString();
    ui->errors.clear();
    EXPECT_EQ(Ticked(), (std::set<std::string>{"CheckBox1_2", "CheckBox1_4", "CheckBoxModern64", "CheckBoxModern256"}));
}

// "Create all icons" after an edit makes the picture's icon again: the
// edited icon's images that no slot showed are not saved with it.
TEST_F(WindowUseTest, CreateAllIconsEndsAnEdit) {
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 128);
    LoadSource(logo);
    Written({logo, "--depths", "32", "--sizes", "48,128"}, "old.ico");
    EXPECT_TRUE(DropFiles(form->SlotImage(1, 1), {dir.File("old.ico")}));
    ASSERT_EQ(ui->keepQuestions.size(), 1u);  // the 128 image, kept
    form->Run([this] { form->BitBtnCreateClick(); });
    ASSERT_TRUE(ui->errors.empty()) << ui->errors.front().toStdString();
    EXPECT_EQ(Saved("again.ico"), Written({logo}, "grid.ico"));
}

// The keyboard reaches every button, box and link, and no read-only text;
// a link follows on Space; a check box the keyboard reached shows a frame.
TEST_F(WindowUseTest, TheKeyboardReachesTheControlsButNotTheTexts) {
    form->show();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    auto* load = form->findChild<QPushButton*>("ButtonLoadImage");
    load->setFocus(Qt::TabFocusReason);
    std::vector<QString> reached;
    for (int i = 0; i < 60 && (reached.empty() || QApplication::focusWidget() != load); ++i) {
        reached.push_back(QApplication::focusWidget()->objectName());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    auto has = [&reached](const QString& name) { return std::find(reached.begin(), reached.end(), name) != reached.end(); };
    for (const char* name : {"ButtonSaveIcon", "BitBtnCreate", "CheckBox1_1", "CheckBox4_4", "CheckBoxModern256",
                             "CheckBoxModern20", "LabelProofSheet", "LabelWebSite"})
        EXPECT_TRUE(has(name)) << name << " is not reached by Tab";
    for (const char* name : {"Memo1", "Memo2", "Memo3"}) EXPECT_FALSE(has(name)) << name << " is a Tab stop";

    auto* proof = form->findChild<QLabel*>("LabelProofSheet");
    proof->setFocus(Qt::TabFocusReason);
    QTest::keyClick(proof, Qt::Key_Space);
    ASSERT_EQ(ui->errors.size(), 1u) << "Space on the link shows the proof sheet, here that there is nothing to show";
    EXPECT_NE(ui->errors[0].indexOf("There is nothing to show"), -1);

    // The frame: the box's edge in the highlight colour while focused by
    // the keyboard, not otherwise.
    QCheckBox* check = form->SlotCheckBox(2, 3);
    auto edge = [check] { return check->grab().toImage().pixelColor(0, 7); };
    check->clearFocus();
    const QColor without = edge();
    check->setFocus(Qt::TabFocusReason);
    form->setAttribute(Qt::WA_KeyboardFocusChange);
    EXPECT_EQ(edge(), check->palette().color(QPalette::Highlight));
    EXPECT_NE(without, check->palette().color(QPalette::Highlight));
}

// Windows side by side take places one after another, each held while its
// window lives.
TEST(WindowPlace, EachWindowTakesTheNextFreePlace) {
    test::TempDir dir;
    const std::string work = dir.File("tmp_image/");
    ASSERT_TRUE(fs::create_directory(work));
    EXPECT_EQ(TakeWindowPlace(work), 0) << "no lock file: the first place";
    test::WriteBytes(work + ".pixvane.lock", {});
    EXPECT_EQ(TakeWindowPlace(work), 0);
    EXPECT_EQ(TakeWindowPlace(work), 1);
    EXPECT_EQ(TakeWindowPlace(work), 2);
}

// On a screen (a virtual one), the window shows the modern row's images
// where they belong: the program started with a picture, "Create all
// icons" clicked, and the screenshot read back.
TEST(OnAScreen, TheScreenshotShowsTheModernRow) {
    test::TempDir dir;
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 256), shot = dir.File("shot.png");
    // Each slot of the row, at its place in the window: the library's
    // rendition of its size drawn over the white behind it.
    const struct {
        int size, x, y;
    } places[] = {{96, 856, 136}, {64, 856, 240}, {40, 856, 312}, {20, 856, 360}};
    std::map<int, std::vector<std::uint8_t>> want;
    for (const auto& slot : places) {
        const std::string n = std::to_string(slot.size), expected = dir.File("expected" + n + ".png");
        ASSERT_EQ(test::RunConvert("'" + logo + "' -matte -resize " + n + "x" + n + "! -background white -flatten '" +
                                   expected + "'"),
                  0);
        want[slot.size] = test::MagickRgba(expected);
    }
    // The largest difference of a slot from its rendition, in levels.
    auto worst = [&](const auto& slot) {
        const std::string n = std::to_string(slot.size), cut = dir.File("shown" + n + ".png");
        if (test::RunConvert("'" + shot + "' -crop " + n + "x" + n + "+" + std::to_string(slot.x) + "+" +
                             std::to_string(slot.y) + " +repage '" + cut + "'") != 0)
            return 256;
        const auto shown = test::MagickRgba(cut);
        if (shown.size() != want[slot.size].size()) return 256;
        int most = 0;
        for (std::size_t i = 0; i < shown.size(); ++i) most = std::max(most, std::abs(int(shown[i]) - int(want[slot.size][i])));
        return most;
    };
    // A click made before a loaded machine's window took input is lost:
    // the whole run is tried again, twice at most.
    int differences = 256;
    for (int attempt = 0; attempt < 3 && differences > 2; ++attempt) {
        const int status = std::system(("'" PIXVANE_SOURCE_DIR "/scripts/screenshot.sh' '" + shot + "' '" + logo +
                                        "' '" PIXVANE_BINARY "' >'" + dir.File("log") + "' 2>&1")
                                           .c_str());
        if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << test::Capture("cat '" + dir.File("log") + "'");
        ASSERT_EQ(status, 0) << test::Capture("cat '" + dir.File("log") + "'");
        differences = 0;
        for (const auto& slot : places) differences = std::max(differences, worst(slot));
    }
    for (const auto& slot : places) EXPECT_LE(worst(slot), 2) << "the " << slot.size << " slot differs from its rendition";
}

TEST(PlaceOnScreen, KeepsTheTabledPlaceWhereTheWindowFits) {
    struct Case {
        QRect frame, available;
        QPoint expected;
    } cases[] = {
        {{372, 338, 818, 564}, {0, 0, 1920, 1050}, {372, 338}},  // fits: stays
        {{372, 338, 818, 564}, {0, 0, 1366, 768}, {372, 204}},   // moved up just enough
        {{372, 338, 818, 564}, {0, 0, 1024, 740}, {206, 176}},   // up and left
        {{372, 338, 818, 564}, {0, 28, 800, 560}, {0, 28}},      // larger than the screen: its corner inside
    };
    for (const Case& c : cases) EXPECT_EQ(PlaceOnScreen(c.frame, c.available), c.expected);
}

// A second window opens beside the first: down and right where the screen
// has room, up and left where the first fills it to its edge.
TEST(CascadeOnScreen, NoWindowOpensOnTopOfAnother) {
    struct Case {
        QRect frame, available;
        int place;
        QPoint expected;
    } cases[] = {
        {{372, 338, 994, 564}, {0, 0, 1920, 1050}, 0, {372, 338}},
        {{372, 338, 994, 564}, {0, 0, 1920, 1050}, 1, {404, 370}},
        {{372, 338, 994, 564}, {0, 0, 1920, 1050}, 2, {436, 402}},
        {{372, 338, 994, 564}, {0, 0, 1366, 768}, 0, {372, 204}},
        {{372, 338, 994, 564}, {0, 0, 1366, 768}, 1, {340, 172}},  // the first touches the bottom
        {{372, 338, 994, 564}, {0, 0, 994, 564}, 1, {0, 0}},      // no room either way: the first's place
    };
    for (const Case& c : cases) EXPECT_EQ(CascadeOnScreen(c.frame, c.available, c.place), c.expected);
}

// Installed by one user and run by another, the program works in the
// user's own folder instead of the shared one it may not write to; a
// writable folder beside the program is still used.
TEST(WorkFolder, AnotherUsersInstallUsesTheUsersOwnFolder) {
    test::TempDir dir;
    const fs::path program = dir.Path() / "lib" / "pixvane";
    fs::create_directories(program.parent_path() / "tmp_image");
    EXPECT_EQ(ChooseWorkDir(program.string()), (program.parent_path() / "tmp_image").string() + "/");
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const fs::path cache = dir.Path() / "cache";
    fs::create_directories(cache);
    ::chown(cache.c_str(), 65534, 65534);
    ::chmod(dir.Path().c_str(), 0755);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        const std::string chosen = ChooseWorkDir(program.string());
        struct stat info {};
        const bool own = chosen == (cache / "pixvane").string() + "/" && ::stat(chosen.c_str(), &info) == 0 &&
                         (info.st_mode & 0777) == 0700 && info.st_uid == 65534;
        ::_exit(own ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot become nobody here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace pixvane

namespace pixvane {
namespace {

// Every line of both memos shows as one line, Memo2 needs no scroll bar,
// and every caption fits its control, in the fonts the set-up installs.
TEST_F(WindowUseTest, TextsFitTheirControls) {
    form->show();
    for (const char* name : {"Memo1", "Memo2"}) {
        SCOPED_TRACE(name);
        auto* memo = form->findChild<QPlainTextEdit*>(name);
        ASSERT_NE(memo, nullptr);
        const QFontMetrics metrics(memo->font());
        const int room = memo->viewport()->width() - 2 * static_cast<int>(memo->document()->documentMargin());
        for (const QString& line : memo->toPlainText().split('\n')) {
            EXPECT_LE(metrics.horizontalAdvance(line.trimmed()), room) << line.toStdString();
        }
        QApplication::processEvents();
        EXPECT_EQ(memo->document()->lineCount(), memo->document()->blockCount());
    }
    EXPECT_EQ(form->findChild<QPlainTextEdit*>("Memo2")->verticalScrollBar()->maximum(), 0);
    for (QWidget* widget : form->findChildren<QWidget*>()) {
        QString text;
        int indicator = 0;
        if (auto* label = qobject_cast<QLabel*>(widget)) text = label->text();
        if (auto* button = qobject_cast<QPushButton*>(widget)) text = button->text(), indicator = 8;
        if (auto* check = qobject_cast<QCheckBox*>(widget)) text = check->text(), indicator = 20;
        if (text.isEmpty()) continue;
        EXPECT_LE(QFontMetrics(widget->font()).horizontalAdvance(text) + indicator, widget->width())
            << widget->objectName().toStdString();
    }
}

}  // namespace
}  // namespace pixvane

namespace pixvane {
namespace {

// Each slot is painted as soon as its rendition is done, not when the
// whole grid is.
TEST_F(WindowUseTest, SlotsShowWhileTheGridIsMade) {
    struct FirstPaint : QObject {
        TFormMain* form = nullptr;
        bool seen = false, lastSlotEmpty = false;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint && !seen) {
                seen = true;
                lastSlotEmpty = form->SlotImage(5, 4)->Picture().Empty();
            }
            return false;
        }
    } watch;
    watch.form = form.get();
    LoadSource(test::MakeLogo(dir.File("logo.png"), 120));
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    QApplication::processEvents();
    form->SlotImage(1, 1)->installEventFilter(&watch);
    form->Run([this] { form->BitBtnCreateClick(); });
    EXPECT_TRUE(watch.seen);
    EXPECT_TRUE(watch.lastSlotEmpty) << "the first slot was first painted only once the grid was done";
}

// While the library works the window is served (painted), and clicks and
// keys made meanwhile are thrown away: never replayed when the work ends or
// at the next mouse move.
TEST_F(WindowUseTest, LongWorkKeepsTheWindowServedAndDropsInputMadeMeanwhile) {
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    std::atomic<bool> served{false};
    magick->duringConvert = [&] {
        if (served) return;
        QMetaObject::invokeMethod(
            qApp,
            [&] {
                form->ImageMain->repaint();
                served = true;
            },
            Qt::QueuedConnection);
        for (int i = 0; i < 300 && !served; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    LoadSource(test::MakeLogo(dir.File("logo.png"), 120));
    EXPECT_TRUE(served) << "nothing was painted while the picture loaded";

    std::atomic<bool> clicked{false};
    magick->duringConvert = [&] {
        if (clicked.exchange(true)) return;
        QMetaObject::invokeMethod(
            qApp,
            [&] {
                QTest::mouseClick(form->ModernCheckBox(256), Qt::LeftButton);
                QTest::keySequence(form.get(), QKeySequence(Qt::CTRL | Qt::Key_S));
            },
            Qt::QueuedConnection);
    };
    form->Run([this] { form->BitBtnCreateClick(); });
    magick->duringConvert = nullptr;
    QTest::qWait(50);
    QTest::mouseMove(form.get(), QPoint(10, 10));
    QTest::qWait(50);
    EXPECT_TRUE(clicked);
    EXPECT_FALSE(form->ModernCheckBox(256)->isChecked()) << "a click made during the work acted";
    EXPECT_EQ(ui->dialogsShown, 1) << "a key made during the work opened a dialog";
    EXPECT_TRUE(ui->errors.empty()) << ui->errors.front().toStdString();
    // Input made afterwards works as ever.
    QTest::mouseClick(form->ModernCheckBox(256), Qt::LeftButton);
    EXPECT_TRUE(form->ModernCheckBox(256)->isChecked());
}

// Long work can be stopped, by its Cancel button or by Escape: the window
// shows how far it is once it has run for half a second, and a stop puts
// the grid back as it was before the click, with the work ended (no thread
// of ours left computing). The next "Create all icons" runs whole.
TEST_F(WindowUseTest, CreateAllIconsIsStoppedByCancelOrEscape) {
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    auto* panel = form->findChild<QWidget*>("PanelProgress");
    auto* cancel = form->findChild<QPushButton*>("ButtonCancel");
    ASSERT_TRUE(panel && cancel);
    const struct {
        const char* how;
        std::function<void()> stop;
    } cases[] = {
        {"the Cancel button", [&] { QTest::mouseClick(cancel, Qt::LeftButton); }},
        {"Escape", [&] { QTest::keyClick(form.get(), Qt::Key_Escape); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        LoadSource(test::MakeLogo(dir.File("logo.png"), 64));
        form->Run([this] { form->BitBtnCreateClick(); });
        form->ModernCheckBox(96)->setChecked(true);
        form->SlotCheckBox(2, 3)->setChecked(false);
        std::vector<const TGraphic*> before;
        std::vector<bool> ticked;
        for (int r = 1; r <= SlotRows; ++r)
            for (int col = 1; col <= SlotColumns; ++col) {
                before.push_back(form->SlotImage(r, col)->Picture().Graphic());
                ticked.push_back(form->SlotCheckBox(r, col) && form->SlotCheckBox(r, col)->isChecked());
            }
        for (int size : ModernSizes) {
            before.push_back(form->ModernImage(size)->Picture().Graphic());
            ticked.push_back(form->ModernCheckBox(size)->isChecked());
        }
        LoadSource(test::MakePhoto(dir.File("photo.png"), 1200, 900));

        // Some slots in, the work waits until the window shows it, then the
        // person stops it.
        std::atomic<int> conversions{0};
        std::atomic<bool> shown{false}, asked{false};
        magick->duringConvert = [&] {
            if (++conversions != 4) return;
            for (int i = 0; i < 300 && !shown; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            QMetaObject::invokeMethod(qApp, [&] { c.stop(); }, Qt::QueuedConnection);
            for (int i = 0; i < 300 && !CancelRequested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            asked = CancelRequested();
        };
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] { shown = shown || panel->isVisible(); });
        watch.start(20);
        form->Run([this] { form->BitBtnCreateClick(); });
        watch.stop();
        // Once the command has returned, no work of it goes on: no
        // conversion starts, however long one waits.
        std::atomic<int> after{0};
        magick->duringConvert = [&] { ++after; };
        QTest::qWait(300);
        EXPECT_EQ(after.load(), 0) << "work went on after the stop";
        magick->duringConvert = nullptr;
        EXPECT_TRUE(shown) << "no progress was shown while the work ran";
        EXPECT_TRUE(asked) << "the stop did not reach the work";
        EXPECT_TRUE(ui->errors.empty()) << ui->errors.front().toStdString();
        EXPECT_FALSE(panel->isVisible());
        std::size_t i = 0;
        for (int r = 1; r <= SlotRows; ++r)
            for (int col = 1; col <= SlotColumns; ++col, ++i) {
                EXPECT_EQ(form->SlotImage(r, col)->Picture().Graphic(), before[i]) << "slot " << r << "," << col;
                EXPECT_EQ(form->SlotCheckBox(r, col) && form->SlotCheckBox(r, col)->isChecked(), ticked[i]);
            }
        for (int size : ModernSizes) {
            EXPECT_EQ(form->ModernImage(size)->Picture().Graphic(), before[i]) << "modern " << size;
            EXPECT_EQ(form->ModernCheckBox(size)->isChecked(), ticked[i++]);
        }
        // Nothing of the stop is left: the next run makes every slot.
        form->Run([this] { form->BitBtnCreateClick(); });
        EXPECT_TRUE(ui->errors.empty()) << ui->errors.front().toStdString();
        EXPECT_EQ(form->SlotImage(5, 4)->Picture().Graphic()->Width(), 16);
        EXPECT_NE(form->SlotImage(1, 1)->Picture().Graphic(), before[0]);
    }
}

// The modern row's 256 box adds the PNG image first: the file is then the command
// line's "icon --png 256", byte for byte, and GNOME's reader reads it. The
// proof sheet shows the icon as a save would write it now, before any save:
// every ticked image, in a window that fits the screen and closes with
// Escape.
// Every route by keyboard: Ctrl+Shift+O asks for an icon file and edits it
// as a drop on the grid does; the icon is offered under the loaded
// picture's name; a file that is no icon is said to be none.
TEST_F(WindowUseTest, AnIconIsEditedFromTheKeyboardAndOfferedUnderThePicturesName) {
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 64);
    LoadSource(logo);
    form->Run([this] { form->BitBtnCreateClick(); });
    ui->answers.push_back("");
    form->Run([this] { form->ButtonSaveIconClick(); });
    ASSERT_FALSE(ui->dialogs.empty());
    EXPECT_EQ(ui->dialogs.back().Title.toStdString(), "Save Icon File");
    EXPECT_EQ(ui->dialogs.back().FileName.toStdString(), dir.File("logo.ico"));
    const std::string icon = dir.File("made.ico");
    ui->answers.push_back(icon);
    form->Run([this] { form->ButtonSaveIconClick(); });
    ASSERT_TRUE(ui->errors.empty()) << ui->errors.front().toStdString();

    // Nothing ticked, then the icon taken up again by the keyboard alone.
    for (int row = 1; row <= 4; ++row)
        for (int column = 1; column <= 4; ++column) form->SlotCheckBox(row, column)->setChecked(false);
    form->show();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    ui->answers.push_back(icon);
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : form.get(), Qt::Key_O,
                    Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(ui->errors.empty()) << ui->errors.front().toStdString();
    ASSERT_EQ(ui->dialogs.back().Title.toStdString(), "Edit Icon File") << "Ctrl+Shift+O showed no dialog";
    for (int row = 1; row <= 4; ++row)
        for (int column = 1; column <= 4; ++column) EXPECT_TRUE(form->SlotCheckBox(row, column)->isChecked());

    ui->answers.push_back(logo);
    form->Run([this] { form->EditIconClick(); });
    ASSERT_EQ(ui->errors.size(), 1u);
    EXPECT_EQ(ui->errors.front().toStdString(), "\"" + logo + "\" is not an icon file (.ICO or .icns)");
}

TEST_F(WindowUseTest, The256PngBoxAndTheProofSheet) {
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 300);
    EXPECT_EQ(form->windowTitle(), "Pixvane 0.2");
    form->Run([this] { form->LabelProofSheetClick(); });
    ASSERT_EQ(ui->errors.size(), 1u);
    EXPECT_EQ(ui->errors.front().toStdString(), "There is nothing to show: the proof sheet shows the ticked renditions "
                                                "as \"Save Icon File...\" would write them.");
    ui->errors.clear();

    LoadSource(logo);
    form->Run([this] { form->BitBtnCreateClick(); });
    form->ModernCheckBox(256)->setChecked(true);
    // The title names the picture loaded.
    EXPECT_EQ(form->windowTitle(), "logo.png - Pixvane 0.2");
    // Before any save: the sixteen ticked images and the PNG one.
    form->Run([this] { form->LabelProofSheetClick(); });
    ASSERT_TRUE(ui->errors.empty()) << ui->errors.front().toStdString();
    auto* unsaved = form->findChild<QLabel*>("ImageProofSheet");
    ASSERT_NE(unsaved, nullptr);
    QWidget* sheetWindow = unsaved->window();
    EXPECT_TRUE(sheetWindow->isVisible());
    const QRect screen = form->screen()->availableGeometry();
    EXPECT_LE(sheetWindow->width(), screen.width() * 9 / 10);
    EXPECT_LE(sheetWindow->height(), screen.height() * 9 / 10);
    EXPECT_NE(sheetWindow->windowTitle().indexOf("white, black, grey and a checkerboard"), -1);
    const QSize withAll = unsaved->pixmap().size();
    QTest::keyClick(sheetWindow, Qt::Key_Escape);
    EXPECT_FALSE(sheetWindow->isVisible());
    for (int r = 2; r <= 4; ++r)
        for (int c = 1; c <= 4; ++c) form->SlotCheckBox(r, c)->setChecked(false);
    form->ModernCheckBox(256)->setChecked(false);
    form->Run([this] { form->LabelProofSheetClick(); });
    EXPECT_LT(unsaved->pixmap().size().height(), withAll.height()) << "the sheet follows the ticks";
    form->ModernCheckBox(256)->setChecked(true);
    for (int r = 2; r <= 4; ++r)
        for (int c = 1; c <= 4; ++c) form->SlotCheckBox(r, c)->setChecked(true);
    const std::string saved = dir.File("window.ico");
    ui->answers.push_back(saved);
    form->Run([this] { form->ButtonSaveIconClick(); });
    ASSERT_TRUE(ui->errors.empty()) << ui->errors.front().toStdString();
    const std::string cli = dir.File("cli.ico");
    const test::Result run = test::Pixvane({"icon", logo, "-o", cli, "--png", "256"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(test::ReadBytes(saved), test::ReadBytes(cli));
    const std::string shown = test::Capture("/usr/bin/python3 '" PIXVANE_SOURCE_DIR "/tests/readers/gdk_pixbuf_dump.py' '" +
                                            saved + "' '" + dir.File("gdk.rgba") + "' 2>&1");
    EXPECT_EQ(shown, "48 48\n") << "gdk-pixbuf";

    form->Run([this] { form->LabelProofSheetClick(); });
    ASSERT_TRUE(ui->errors.empty()) << ui->errors.front().toStdString();
    auto* sheet = form->findChild<QLabel*>("ImageProofSheet");
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->window()->isVisible());
    const QSize size = sheet->pixmap().size();
    EXPECT_GT(size.width(), 300);
    EXPECT_LE(size.width(), 2000);
}

// The icon is one picture's: a picture loaded after "Create all icons"
// changes no image of the save, the 256 x 256 PNG one included (the one the
// window shows). A save with nothing ticked writes the empty icon and says so.
TEST_F(WindowUseTest, ASaveWritesThePictureTheGridWasMadeFrom) {
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 300);
    LoadSource(logo);
    form->Run([this] { form->BitBtnCreateClick(); });
    form->ModernCheckBox(256)->setChecked(true);
    LoadSource(test::MakePhoto(dir.File("photo.png"), 320, 240));
    const std::string saved = dir.File("window.ico");
    ui->answers.push_back(saved);
    form->Run([this] { form->ButtonSaveIconClick(); });
    ASSERT_TRUE(ui->errors.empty()) << ui->errors.front().toStdString();
    const std::string cli = dir.File("cli.ico");
    ASSERT_EQ(test::Pixvane({"icon", logo, "-o", cli, "--png", "256"}).status, 0);
    EXPECT_EQ(test::ReadBytes(saved), test::ReadBytes(cli));
    EXPECT_TRUE(ui->warnings.empty());

    for (int r = 1; r <= IconRows; ++r)
        for (int c = 1; c <= SlotColumns; ++c) form->SlotCheckBox(r, c)->setChecked(false);
    form->ModernCheckBox(256)->setChecked(false);
    const std::string none = dir.File("none.ico");
    ui->answers.push_back(none);
    form->Run([this] { form->ButtonSaveIconClick(); });
    EXPECT_TRUE(ui->errors.empty());
    EXPECT_EQ(test::ReadBytes(none), (std::vector<std::uint8_t>{0, 0, 1, 0, 0, 0}));
    ASSERT_EQ(ui->warnings.size(), 1u);
    EXPECT_EQ(ui->warnings.front().toStdString(),
              "The icon file \"" + none + "\" holds no image: tick the renditions to keep, then save again.");
    EXPECT_FALSE(ui->busyAtABox);

    // Saved again with nothing ticked over an icon that is there, the icon
    // stays as it was, and the box says so.
    ui->warnings.clear();
    ui->answers.push_back(saved);
    form->Run([this] { form->ButtonSaveIconClick(); });
    EXPECT_TRUE(ui->errors.empty());
    EXPECT_EQ(test::ReadBytes(saved), test::ReadBytes(cli));
    ASSERT_EQ(ui->warnings.size(), 1u);
    EXPECT_EQ(ui->warnings.front().toStdString(),
              "Nothing is ticked: \"" + saved + "\" is left as it was. Tick the renditions to keep, then save again.");
}

// Without "Create all icons" there is no 256 x 256 image to save.
TEST_F(WindowUseTest, The256ImageComesFromCreateAllIcons) {
    LoadSource(test::MakeLogo(dir.File("logo.png"), 64));
    form->ModernCheckBox(256)->setChecked(true);
    ui->answers.push_back(dir.File("app.ico"));
    form->Run([this] { form->ButtonSaveIconClick(); });
    ASSERT_EQ(ui->errors.size(), 1u);
    EXPECT_EQ(ui->errors.front().toStdString(), "There is no 256 x 256 PNG image yet: click \"Create all icons\" first.");
    EXPECT_FALSE(fs::exists(dir.File("app.ico")));
}

// At device pixel ratio 2 the source view reduces a large picture to the
// screen's pixels, twice the view's size, not to the view's and doubled.
// Qt takes the ratio at start, so the check runs in a process of its own.
constexpr const char* ScaledVariable = "PIXVANE_TEST_SCALED";

TEST_F(WindowUseTest, HighResolutionScreensShowPicturesSharp) {
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 1024);
    if (std::getenv(ScaledVariable)) {
        LoadSource(logo);
        ASSERT_EQ(form->ImageMain->devicePixelRatioF(), 2.0);
        EXPECT_EQ(form->ImageMain->Shown().size(), QSize(418, 418));
        EXPECT_EQ(form->ImageMain->PictureRect().size(), QSize(209, 209));
        // A slot shows its picture pixel for pixel, each doubled, not smoothed.
        form->Run([this] { form->BitBtnCreateClick(); });
        for (TImage* slot : {form->SlotImage(1, 4), form->ModernImage(20)}) {
            // Premultiplied: a transparent pixel is one whatever its colour.
            const QImage shown = slot->Shown().convertToFormat(QImage::Format_ARGB32_Premultiplied),
                         own = ToQImage(slot->Picture()).convertToFormat(QImage::Format_ARGB32_Premultiplied);
            ASSERT_EQ(shown.size(), own.size() * 2);
            for (int y = 0; y < shown.height(); ++y)
                for (int x = 0; x < shown.width(); ++x)
                    ASSERT_EQ(shown.pixelColor(x, y).rgba(), own.pixelColor(x / 2, y / 2).rgba()) << x << "," << y;
        }
        return;
    }
    ::setenv("QT_SCALE_FACTOR", "2", 1);
    const int status = test::RunTestsAgain("WindowUseTest.HighResolutionScreensShowPicturesSharp", ScaledVariable, "1");
    ::unsetenv("QT_SCALE_FACTOR");
    EXPECT_EQ(status, 0) << "the checks at ratio 2 failed (output above)";
}

}  // namespace
}  // namespace pixvane
