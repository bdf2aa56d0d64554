// The format table and the dialog filters built from it.
#include <gtest/gtest.h>

#include <QFileDialog>
#include <set>

#include "conversion/MagickGeneral.h"
#include "mainwindow/UserInterface.h"
#include "support/WindowSupport.h"

namespace pixvane {
namespace {

// An item is a description and a pattern joined by '|', so n items hold 2n - 1 bars: "Icons
// (*.ico)|*.ico" has one bar and gives (1 + 1) / 2 = 1. An empty filter gives 0 through integer
// division.
int CountItems(const std::string& filter) {
    return static_cast<int>((std::count(filter.begin(), filter.end(), '|') + 1) / 2);
}

bool EndsWith(const std::string& s, const std::string& end) {
    // The length is compared first, because the unsigned subtraction would wrap for a shorter `s`
    // and compare() would throw.
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

TEST(FilterItems, HoldTheFormatsInDialogOrder) {
    std::set<std::string> names;
    int read = 0, write = 0, both = 0;
    for (const auto& item : FilterItems) {
        names.insert(item.Name);
        const std::string mode = item.Mode;
        // Whole strings are compared, so an "RW" row counts in `both` alone.
        read += mode == "R";
        write += mode == "W";
        both += mode == "RW";
    }
    // The set drops repeated names; the modes below add up to the same 102 (25 + 72 + 5).
    EXPECT_EQ(names.size(), 102u);
    EXPECT_EQ(std::tuple(read, both, write), std::tuple(25, 72, 5));
    EXPECT_STREQ(FilterItems[0].Name, "ART");
    // HTML stands before HTM, which an alphabetical sort would turn round.
    EXPECT_STREQ(FilterItems[28].Name, "HTML");
    EXPECT_STREQ(FilterItems[29].Name, "HTM");
    EXPECT_STREQ(FilterItems[101].Name, "YUV");
}

TEST(BuildFilter, ReadableFormats) {
    const std::string filter = BuildFilter('R');
    EXPECT_EQ(filter.size(), 4923u);
    // 25 read-only and 72 two-way formats make 97; the two collective items in front, "ImageMagick
    // Files" and "All Files", bring it to 99.
    EXPECT_EQ(CountItems(filter), 99);
    // rfind() from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(filter.rfind("ImageMagick Files|*.art;*.avi;*.avs;*.bmp;", 0), 0u);
    // The joined pattern list keeps a semicolon after its last entry, before the bar.
    EXPECT_NE(filter.find("*.xpm;*.yuv;|All Files (*.*)|*.*|(*.art) PFS: 1st Publisher|*.art|(*.avi) Microsoft "
                          "Audio/Visual Interleaved|*.avi|"),
              std::string::npos);
    EXPECT_TRUE(EndsWith(filter, "(*.yuv) CCIR 601 4:1:1|*.yuv"));
    EXPECT_EQ(filter.find("*.eps2"), std::string::npos);  // write-only
}

TEST(BuildFilter, WritableFormats) {
    const std::string filter = BuildFilter('W');
    EXPECT_EQ(filter.size(), 3519u);
    // 72 two-way and 5 write-only formats, with no collective item in front.
    EXPECT_EQ(CountItems(filter), 77);
    EXPECT_EQ(filter.rfind("(*.avs) AVS X image|*.avs|(*.bmp) Microsoft Windows bitmap|*.bmp|", 0), 0u);
    EXPECT_TRUE(EndsWith(filter, "(*.yuv) CCIR 601 4:1:1|*.yuv"));
    EXPECT_EQ(filter.find("All Files"), std::string::npos);
    EXPECT_EQ(filter.find("*.ico"), std::string::npos);  // read-only
    // The bars on both sides make these match a whole pattern, not the beginning of a longer one.
    for (const char* item : {"(*.jpeg) Joint Photographic Experts Group JFIF format|*.jpeg",
                             "(*.jpg) Joint Photographic Experts Group JFIF format|*.jpg", "|*.eps3|", "|*.m2v|",
                             "|*.p7|", "|*.ps2|"})
        EXPECT_NE(filter.find(item), std::string::npos) << item;
}

TEST(BuildFilter, OtherLettersGiveNothing) {
    // '\0' is the edge case: a search such as strchr() finds it at the end of any string. The
    // letter is printed as a number because it may not be printable.
    for (char mode : {'X', 'r', 'w', '\0'}) EXPECT_EQ(BuildFilter(mode), "") << int(mode);
}

TEST(QtNameFilters, KeepItemsAndOrder) {
    const QStringList filters = QtNameFilters(QString::fromStdString(BuildFilter('R')));
    // Fatal, since the lines below index into the list.
    ASSERT_EQ(filters.size(), 99);
    EXPECT_TRUE(filters[0].startsWith("ImageMagick Files (*.art *.avi *.avs *.bmp "));
    EXPECT_EQ(filters[1], "All Files (*.*) (*)");  // also files without a dot
    EXPECT_EQ(filters[2], "(*.art) PFS: 1st Publisher (*.art)");
    // The description's own parentheses stay; the patterns follow in a last pair, where Qt looks
    // for them.
    EXPECT_EQ(QtNameFilters("Icons (*.ico)|*.ico"), QStringList{"Icons (*.ico) (*.ico)"});
}

// The real dialog, not a stand-in: the chosen filter is remembered and
// offered again, although Qt reports it without its patterns.
TEST(QtFileDialog, RemembersTheChosenFilterAndName) {
    test::TempDir dir;
    TFileDialog settings;
    settings.kind = TFileDialog::Kind::Save;
    settings.Filter = QString::fromStdString(BuildFilter('W'));
    const QStringList filters = QtNameFilters(settings.Filter);
    // FilterIndex counts from 1 and the list from 0, hence `chosen - 1`: the last choice, 77, is
    // filters[76].
    for (int chosen : {1, 2, 7, static_cast<int>(filters.size())}) {
        SCOPED_TRACE(chosen);
        QFileDialog first;
        ConfigureDialog(first, settings);
        first.setDirectory(QString::fromStdString(dir.Path().string()));
        first.selectNameFilter(filters[chosen - 1]);
        first.selectFile("picture.gif");
        TakeChoice(first, settings);
        EXPECT_EQ(settings.FilterIndex, chosen);
        EXPECT_TRUE(settings.FileName.endsWith("/picture.gif")) << settings.FileName.toStdString();

        QFileDialog again;
        ConfigureDialog(again, settings);
        TFileDialog read = settings;
        // Cleared in the copy, so that the index checked below must come from the dialog and not
        // from the settings.
        read.FilterIndex = 0;
        TakeChoice(again, read);
        EXPECT_EQ(read.FilterIndex, chosen);
    }
}

TEST(FormCreate, InstallsTheFiltersIntoTheDialogs) {
    test::TempDir dir;
    TFormMain form(nullptr, std::make_shared<test::ScriptedUserInterface>());
    // The library's readable formats, and .icns beside .ico, both in the
    // first item's patterns and as an item of its own.
    QString readable = QString::fromStdString(BuildFilter('R'));
    // "*.ico;" with its semicolon occurs in the joined list, "|*.ico|" between bars in the
    // format's own item, so each replacement reaches one of the two places.
    readable.replace("*.ico;", "*.ico;*.icns;").replace("|*.ico|", "|*.ico|(*.icns) Apple icon image|*.icns|");
    EXPECT_EQ(form.OpenPictureDialog.Filter, readable);
    EXPECT_TRUE(QtNameFilters(form.OpenPictureDialog.Filter).contains("(*.icns) Apple icon image (*.icns)"));
    EXPECT_EQ(form.SaveDialogImage.Filter.toStdString(), BuildFilter('W'));
    EXPECT_EQ(form.SavePictureDialog.Filter, "Icons (*.ico)|*.ico");
    EXPECT_EQ(form.SavePictureDialog.DefaultExt, "ICO");
    EXPECT_EQ(form.OpenPictureDialog.FilterIndex, 1);
    // Each dialog says what it is for; a name typed without an extension
    // gets ".ico", in lower case as files carry it.
    const struct {
        // A reference, not a copy: the address comparison below would otherwise never match, and
        // the suffix check would be skipped silently.
        const TFileDialog& dialog;
        const char* title;
    } titled[] = {{form.OpenPictureDialog, "Load Image"},
                  {form.SaveDialogImage, "Save Image: export the picture"},
                  {form.SavePictureDialog, "Save Icon File"},
                  {form.OpenIconDialog, "Edit Icon File"}};
    for (const auto& t : titled) {
        QFileDialog box;
        ConfigureDialog(box, t.dialog);
        EXPECT_EQ(box.windowTitle().toStdString(), t.title);
        if (&t.dialog == &form.SavePictureDialog) {
            EXPECT_EQ(box.defaultSuffix().toStdString(), "ico");
        }
    }
}

}  // namespace
}  // namespace pixvane
