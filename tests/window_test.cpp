// The main window: its components as laid out, the work folder, the
// in-window drag-and-drop and the error box.
#include <QCheckBox>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "platform/WorkFolder.h"
#include "support/WindowSupport.h"

namespace pixvane {
namespace {

// Drives a shown main window with QTest mouse events and compares it with fixed tables: names,
// parents, texts, pixel geometry and the pictures the views hold after a drag. The base fixture's
// set-up runs first, then the form is shown and waited for, so geometry and events are those of an
// exposed window. Tests look components up by object name, make pictures through PNG files in the
// fixture's folder, and turn a press and a release into one in-window drop. They then read the
// views, the error texts gathered in `ui` and the calls gathered in `magick`. Two plain tests need
// no window and check the work folder's path and the error box's wording.
struct WindowTest : test::WindowFixture {
    void SetUp() override {
        WindowFixture::SetUp();
        form->show();
        // A fatal failure here keeps GoogleTest from running the test body, so no test goes on
        // with a window that never appeared.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    }

    // Searches the whole tree below the form by object name. A component that is missing or of
    // another type than T records a failure and gives null without ending the test, so a caller
    // that needs to stop there must assert the pointer itself.
    template <typename T = QWidget> T* Get(const char* name) {
        T* widget = form->findChild<T*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    // Presses the mouse on `from` and releases it over the centre of `to`
    // (or over `at` in the window when `to` is null).
    void Drag(QWidget* from, QWidget* to, QPoint at = {}) {
        // Both kinds of target are brought to window coordinates first, so the release below needs
        // a single conversion. mapTo requires the form to be an ancestor of `to`.
        const QPoint inWindow = to ? to->mapTo(form.get(), to->rect().center()) : at;
        QTest::mousePress(from, Qt::LeftButton, {}, from->rect().center());
        // The release goes to `from` as well, because Qt sends it to the widget that took the
        // press; its position is therefore relative to `from`. With `from` at (100, 50) in the
        // window and a target point of (300, 200), it is (200, 150), and it may be negative for
        // targets above or to the left.
        QTest::mouseRelease(from, Qt::LeftButton, {}, from->mapFrom(form.get(), inWindow));
    }

    TPicture PictureOf(int width, int height) {
        // The size is part of the name, so pictures of different sizes made in one test don't
        // overwrite each other's file.
        const std::string file = dir.File("p" + std::to_string(width) + "x" + std::to_string(height) + ".png");
        // Three bytes for each pixel, all 90: a 5x5 picture takes 75. The cast to size_t comes
        // before the multiplication, so the product isn't computed in int.
        test::WriteBytes(file, EncodePng(PngPixels{width, height, 2, 8,
                                                   std::vector<std::uint8_t>(std::size_t(width) * height * 3, 90),
                                                   {}, {}}));
        TPicture picture;
        picture.LoadFromFile(file);
        return picture;
    }
};

TEST_F(WindowTest, ComponentsHoldTheirTextsAndFitTheWindow) {
    // A null text means that no caption is compared; an empty one is compared, so BitBtnCreate
    // must really have no text.
    struct Row {
        const char* name;
        const char* parent;
        const char* text;
    } rows[] = {
        {"GroupBoxSource", "FormMain", "Source Image"},
        {"PanelImage", "GroupBoxSource", nullptr},
        {"ImageMain", "PanelImage", nullptr},
        {"ButtonLoadImage", "GroupBoxSource", "Load Image..."},
        {"GroupBox1", "FormMain", "Export Image"},
        {"Panel2", "GroupBox1", nullptr},
        {"ImageSave", "Panel2", nullptr},
        {"ButtonSave", "GroupBox1", "Save Image..."},
        {"Memo1", "FormMain", nullptr},
        {"BitBtnCreate", "FormMain", ""},
        {"CheckBoxAspectRatio", "FormMain", "Keep Aspect Ratio"},
        {"GroupBoxIcon", "FormMain", "Icon list"},
        {"ButtonSaveIcon", "FormMain", "Save Icon File..."},
        {"Button2", "FormMain", "Load Icon File..."},
        {"LabelWebSite", "FormMain", "Pixvane Web site"},
        {"Memo2", "GroupBoxIcon", nullptr},
        {"StaticText1", "GroupBoxIcon", "48x48"},
        {"StaticText4", "GroupBoxIcon", "16x16"},
        {"StaticText5", "GroupBoxIcon", "XP Style"},
        {"StaticText9", "GroupBoxIcon", "Mask"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QWidget* widget = Get(row.name);
        // Ends the test here, since the next line reads through the pointer.
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(widget->parentWidget()->objectName(), row.parent);
        if (!row.text) continue;
        QString text;
        // The three classes exclude each other, so at most one cast sets the text. Check boxes and
        // push buttons both come in through QAbstractButton.
        if (auto* box = qobject_cast<QGroupBox*>(widget)) text = box->title();
        if (auto* button = qobject_cast<QAbstractButton*>(widget)) text = button->text();
        if (auto* label = qobject_cast<QLabel*>(widget)) text = label->text();
        EXPECT_EQ(text, row.text);
    }
    // The temporary string behind qPrintable lives until the end of the full expression, long
    // enough for the lookup by name.
    for (int n = 1; n <= 9; ++n) EXPECT_TRUE(Get<QLabel>(qPrintable(QString("StaticText%1").arg(n)))->font().bold());

    // What a user sees: every control inside its parent (nothing cut off by
    // a box or the window's edge), every caption whole, and no two of the
    // controls one clicks or reads lying over each other.
    form->show();
    // Lets pending show and layout events be handled, so that the geometry read below is settled.
    QApplication::processEvents();
    std::vector<QWidget*> controls;
    for (QWidget* widget : form->findChildren<QWidget*>()) {
        if (!widget->isVisible() || widget->objectName().isEmpty() || !widget->parentWidget()) continue;
        SCOPED_TRACE(widget->objectName().toStdString());
        // A widget's geometry is in its parent's coordinates, as is the parent's rect. In a parent
        // 100 wide, a child at x 90 with width 15 reaches column 104 and fails.
        EXPECT_TRUE(widget->parentWidget()->rect().contains(widget->geometry())) << "outside its parent";
        const QFontMetrics metrics(widget->font());
        // A label that wraps may rightly be narrower than its text on one line, so it is left out.
        if (auto* label = qobject_cast<QLabel*>(widget); label && !label->wordWrap()) {
            EXPECT_LE(metrics.horizontalAdvance(label->text()), label->width()) << "caption cut off";
        }
        if (auto* button = qobject_cast<QAbstractButton*>(widget); button && !button->text().isEmpty()) {
            // The hint holds the style's generous margins; the text itself must fit.
            EXPECT_LE(metrics.horizontalAdvance(button->text()), button->width()) << "caption cut off";
        }
        if (qobject_cast<QAbstractButton*>(widget) || qobject_cast<QLabel*>(widget) ||
            qobject_cast<QGroupBox*>(widget) || qobject_cast<QPlainTextEdit*>(widget))
            controls.push_back(widget);
    }
    // Starting at i + 1 compares each pair once and no control with itself.
    for (std::size_t i = 0; i < controls.size(); ++i)
        for (std::size_t j = i + 1; j < controls.size(); ++j) {
            QWidget* a = controls[i];
            QWidget* b = controls[j];
            // Only siblings share a coordinate system, and a control inside a group box lies over
            // that box by design.
            if (a->parentWidget() != b->parentWidget()) continue;
            EXPECT_FALSE(a->geometry().intersects(b->geometry()))
                << a->objectName().toStdString() << " lies over " << b->objectName().toStdString();
        }
}

TEST_F(WindowTest, TheWindowItself) {
    EXPECT_EQ(form->windowTitle(), "Pixvane 0.2");
    EXPECT_EQ(form->objectName(), "FormMain");
    EXPECT_EQ(form->size(), QSize(802 + ModernRowWidth, 525));
    EXPECT_FALSE(Get("Button2")->isEnabled());
    EXPECT_FALSE(Get("CheckBoxAspectRatio")->isEnabled());
    EXPECT_FALSE(Get<QCheckBox>("CheckBoxAspectRatio")->isChecked());
    EXPECT_EQ(Get("BitBtnCreate")->toolTip(), "Create all icons");
    EXPECT_EQ(Get<QPushButton>("BitBtnCreate")->iconSize(), QSize(48, 48));
    EXPECT_FALSE(Get<QPushButton>("BitBtnCreate")->icon().isNull());
    EXPECT_EQ(form->ImageMain->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(Get("LabelWebSite")->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_TRUE(Get<QLabel>("LabelWebSite")->font().underline());
    EXPECT_TRUE(Get<QPlainTextEdit>("Memo1")->isReadOnly());
    const QStringList memo1 = Get<QPlainTextEdit>("Memo1")->toPlainText().split('\n');
    ASSERT_EQ(memo1.size(), 10);
    EXPECT_EQ(memo1[0], "Pixvane is an icon utility for Windows.");
    EXPECT_EQ(memo1[3], "Used in conjonction with Gimp and/or ");
    EXPECT_TRUE(memo1[7].startsWith("(") && memo1[7].endsWith(") to convert "));
    EXPECT_EQ(memo1[9], "It provides a very simple and easy GUI. ");
    EXPECT_EQ(Get<QPlainTextEdit>("Memo2")->toPlainText(),
              "Check the boxes corresponding to the sizes and resolutions you \nwant to save in the .ICO file");
}

TEST_F(WindowTest, SlotGridViewsAndCheckBoxes) {
    // Slots count from 1 and these tables from 0, hence the - 1 below; IconSizes is indexed by the
    // column itself. The first column has tops of its own: slot 2,1 is at (94, 128), slot 2,3 at
    // (240, 136).
    const int left[] = {94, 168, 240, 304}, checkLeft[] = {139, 202, 266, 330};
    const int topFirst[] = {64, 128, 192, 256, 320}, top[] = {72, 136, 200, 264, 328};
    const int checkTop[] = {106, 170, 234, 298};
    int checkBoxes = 0;
    for (int r = 1; r <= 5; ++r) {
        for (int c = 1; c <= 4; ++c) {
            SCOPED_TRACE(testing::Message() << "slot " << r << "," << c);
            TImage* view = form->SlotImage(r, c);
            ASSERT_NE(view, nullptr);
            // The tag holds the row in the tens and the column in the units: slot 3,2 has 32.
            EXPECT_EQ(view->Tag(), r * 10 + c);
            EXPECT_EQ(view->geometry(),
                      QRect(left[c - 1], c == 1 ? topFirst[r - 1] : top[r - 1], IconSizes[c], IconSizes[c]));
            EXPECT_TRUE(view->Picture().Empty());
            QCheckBox* check = form->SlotCheckBox(r, c);
            // The fifth row has views but no boxes, which leaves four rows of four, the 16 counted
            // below.
            if (r == 5) {
                EXPECT_EQ(check, nullptr);
                continue;
            }
            ASSERT_NE(check, nullptr);
            ++checkBoxes;
            EXPECT_EQ(check->geometry(), QRect(checkLeft[c - 1], checkTop[r - 1], 15, 15));
            EXPECT_FALSE(check->isChecked());
            EXPECT_TRUE(check->text().isEmpty());
        }
    }
    EXPECT_EQ(checkBoxes, 16);
    // The modern row: each size at its own size (the 256 one reduced into
    // 96 pixels), its box unticked, its caption the size.
    for (int size : ModernSizes) {
        SCOPED_TRACE(size);
        ASSERT_NE(form->ModernImage(size), nullptr);
        EXPECT_EQ(form->ModernImage(size)->size(), QSize(std::min(size, 96), std::min(size, 96)));
        ASSERT_NE(form->ModernCheckBox(size), nullptr);
        EXPECT_FALSE(form->ModernCheckBox(size)->isChecked());
        EXPECT_EQ(form->ModernCheckBox(size)->text(), QString::number(size));
    }
    // 16 in the grid, 1 for the aspect ratio and 5 in the modern row.
    EXPECT_EQ(form->findChildren<QCheckBox*>().size(), 22);  // with "Keep Aspect Ratio" and the modern row
}

TEST_F(WindowTest, ResizingMovesNothing) {
    const QRect before = Get("ButtonSaveIcon")->geometry();
    // Smaller than the starting size first, then larger: a button tied to an edge or held by a
    // layout could shift either way.
    form->resize(400, 300);
    QApplication::processEvents();
    EXPECT_EQ(Get("ButtonSaveIcon")->geometry(), before);
    form->resize(1200, 900);
    EXPECT_EQ(Get("ButtonSaveIcon")->geometry(), before);
}

TEST(WorkFolder, IsBesideTheProgramFile) {
    EXPECT_EQ(ComputeWorkDir("/opt/tools/pixvane"), "/opt/tools/tmp_image/");
    // A program directly under the root must not give a doubled slash.
    EXPECT_EQ(ComputeWorkDir("/pixvane"), "/tmp_image/");
}

TEST(ErrorBox, AppendsAFullStopAfterCharactersThatSortAfterIt) {
    // The last character decides, by its ASCII code against the full stop's 46: '/' is 47 and '3'
    // is 51, so both get one, while ')' is 41 and '!' is 33, so neither does. An equal character
    // adds no second stop, and an empty message stays empty.
    const std::pair<const char*, const char*> cases[] = {
        {"Stream read error", "Stream read error."},
        {"Done.", "Done."},
        {"Really?", "Really?."},  // '?' sorts after '.'
        {"Wow!", "Wow!"},         // '!' sorts before '.'
        {"(x)", "(x)"},
        {"path/", "path/."},
        {"3", "3."},
        {"", ""},
    };
    for (auto [message, text] : cases) EXPECT_EQ(ErrorBoxText(message), text) << message;
}

TEST_F(WindowTest, AnErrorEndsTheCommandAndShowsTheBox) {
    // The exception must not leave Run, or the test would end here instead of reaching the checks
    // below.
    form->Run([] { throw std::runtime_error("Stream read error"); });
    ASSERT_EQ(ui->errors.size(), 1u);
    EXPECT_EQ(ui->errors[0], "Stream read error.");
    // The window goes on working.
    form->ImageSave->SetPicture(PictureOf(5, 5));
    Drag(form->ImageSave, form->ImageMain);
    EXPECT_FALSE(form->ImageMain->Picture().Empty());
}

TEST_F(WindowTest, DragsCopyPicturesBetweenViews) {
    form->ImageMain->SetPicture(PictureOf(30, 20));
    Drag(form->ImageMain, form->ImageSave);
    // Fatal, because the next line reads the width through Graphic().
    ASSERT_FALSE(form->ImageSave->Picture().Empty());
    EXPECT_EQ(form->ImageSave->Picture().Graphic()->Width(), 30);

    // A copy: a later change of the source leaves the target as it was.
    form->ImageMain->SetPicture(PictureOf(7, 7));
    // Still 30 although the source now holds a picture 7 wide.
    EXPECT_EQ(form->ImageSave->Picture().Graphic()->Width(), 30);

    // A plain click drops the view onto itself and changes nothing.
    Drag(form->ImageMain, form->ImageMain);
    EXPECT_EQ(form->ImageMain->Picture().Graphic()->Width(), 7);

    // An empty view dropped onto the source view empties it.
    Drag(form->SlotImage(2, 3), form->ImageMain);
    EXPECT_TRUE(form->ImageMain->Picture().Empty());
    // These drops only copy or empty a picture, so none may call the library.
    EXPECT_TRUE(magick->calls.empty());
    EXPECT_TRUE(ui->errors.empty());
}

TEST_F(WindowTest, ReleasesOutsideTheViewsDoNothing) {
    // The only view given a picture, so one found in any other view below must have come from a
    // drop.
    form->ImageSave->SetPicture(PictureOf(9, 9));
    QWidget* group = Get("GroupBoxIcon");
    // Mapped from the group's coordinates, because Drag takes `at` in those of the window.
    const QPoint overShape = group->mapTo(form.get(), QPoint(40, 200));  // the caption column of the grid
    const QPoint overGroupBox = Get("GroupBoxSource")->mapTo(form.get(), QPoint(6, 300));
    for (const char* name : {"ButtonLoadImage", "BitBtnCreate", "CheckBox1_1", "Memo1", "LabelWebSite", "StaticText5"})
        Drag(form->ImageSave, Get(name));
    Drag(form->ImageSave, nullptr, overShape);
    Drag(form->ImageSave, nullptr, overGroupBox);
    EXPECT_TRUE(form->ImageMain->Picture().Empty());
    for (int r = 1; r <= 5; ++r)
        for (int c = 1; c <= 4; ++c) EXPECT_TRUE(form->SlotImage(r, c)->Picture().Empty());
    EXPECT_TRUE(magick->calls.empty());
}

TEST_F(WindowTest, SourceAndExportViewsCentreAndShrinkPictures) {
    // The main view is 209 pixels square, the export view 81. 100x50 fits the first and keeps its
    // size, at x (209 - 100) / 2 = 54 and y 79; in the second it shrinks to 81x40 at y 20. 418x209
    // is halved to 209x104, the half pixel dropped. 10x1000 would be 0.81 pixels wide in the
    // export view and is shown 1 wide, so a thin picture doesn't vanish.
    struct Case {
        int width, height;
        QRect main, save;
    } cases[] = {
        {100, 50, {54, 79, 100, 50}, {0, 20, 81, 40}},
        {418, 209, {0, 52, 209, 104}, {0, 20, 81, 40}},
        {10, 1000, {103, 0, 2, 209}, {40, 0, 1, 81}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        form->ImageMain->SetPicture(PictureOf(c.width, c.height));
        form->ImageSave->SetPicture(form->ImageMain->Picture());
        EXPECT_EQ(form->ImageMain->PictureRect(), c.main);
        EXPECT_EQ(form->ImageSave->PictureRect(), c.save);
    }
    // Slot views show pictures at their size from the top left.
    form->SlotImage(1, 1)->SetPicture(PictureOf(20, 10));
    // Neither centred nor scaled, unlike in the two views above.
    EXPECT_EQ(form->SlotImage(1, 1)->PictureRect(), QRect(0, 0, 20, 10));
}

// A picture many times the view's size is averaged over blocks before Qt
// scales it: what shows is Qt's smooth scaling of the whole picture, to
// rounding (and to where an edge falls within a block).
TEST_F(WindowTest, LargePicturesShowAsTheWholePictureScaled) {
    const std::string file = test::MakeLogo(dir.File("large.png"), 2000);
    TPicture picture;
    picture.LoadFromFile(file);
    form->ImageMain->SetPicture(picture);
    // Premultiplied on both sides, so the colour stored under a fully transparent pixel makes no
    // difference.
    const QImage shown = form->ImageMain->Shown().convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    // The reference is read from the file by Qt itself, independently of TPicture, and scaled in
    // one step.
    const QImage whole = QImage(QString::fromStdString(file))
                             .convertToFormat(QImage::Format_RGBA8888)
                             .scaled(shown.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                             .convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    ASSERT_EQ(shown.size(), QSize(209, 209));
    // The loops take their bounds from `shown` but read `whole` too, so the sizes must agree
    // first.
    ASSERT_EQ(whole.size(), shown.size());
    double total = 0;
    int largest = 0;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width() * 4; ++x) {
            // x counts bytes, four to a pixel: 836 in each line of 209 pixels.
            const int d = std::abs(int(shown.constScanLine(y)[x]) - int(whole.constScanLine(y)[x]));
            total += d;
            largest = std::max(largest, d);
        }
    // The mean, over 209 * 209 * 4 = 174724 bytes, catches a slight shift of the whole picture;
    // the maximum below leaves room for single bytes along an edge.
    EXPECT_LT(total / (shown.width() * shown.height() * 4), 0.5);
    EXPECT_LT(largest, 48);
    // The disc's colour and the transparent corners exactly.
    EXPECT_EQ(shown.pixel(104, 104), whole.pixel(104, 104));
    EXPECT_EQ(qAlpha(shown.pixel(2, 2)), 0);
}

}  // namespace
}  // namespace pixvane
