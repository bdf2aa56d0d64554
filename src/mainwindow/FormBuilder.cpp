// The window's components, each at its fixed place and size. Controls are
// anchored at their top-left corner: resizing the window moves none.
#include <QCheckBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextDocument>
#include <QShortcut>

#include <algorithm>

#include "core/Progress.h"
#include "mainwindow/Main.h"

// The pictures live in a static library, whose resources are not
// registered on their own.
static void InitResources() { Q_INIT_RESOURCE(pixvane); }

namespace pixvane {

namespace {

const char* const ImageMagickAddress = "https://imagemagick.org";

// The parent owns the panel, as Qt does with each widget made in these helpers, so callers may
// drop the returned pointer. The bounds are in the parent's coordinates.
QFrame* MakePanel(QWidget* parent, const QString& name, const QRect& bounds) {
    auto* panel = new QFrame(parent);
    panel->setObjectName(name);
    panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    panel->setLineWidth(1);
    panel->setGeometry(bounds);
    return panel;
}

QGroupBox* MakeGroupBox(QWidget* parent, const QString& name, const QString& caption, const QRect& bounds) {
    auto* box = new QGroupBox(caption, parent);
    box->setObjectName(name);
    box->setGeometry(bounds);
    return box;
}

// The lines serve twice: they are measured first, to settle the font size, and then joined into
// the text. A line break added to the list therefore changes both the widest line and the height
// needed.
QPlainTextEdit* MakeMemo(QWidget* parent, const QString& name, const QRect& bounds, const QStringList& lines) {
    auto* memo = new QPlainTextEdit(parent);
    memo->setObjectName(name);
    memo->setGeometry(bounds);
    memo->setReadOnly(true);
    memo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // The window's face in its narrow cut, with thin margins: each line of
    // the text fits the memo's width, and the two of Memo2 its height.
    QFont font = parent->font();
    font.setFamilies({"Liberation Sans Narrow", "Arial Narrow", "DejaVu Sans Condensed"});
    font.setPixelSize(11);
    memo->document()->setDocumentMargin(2);
    // Where none of those faces is installed, or another Qt sets them
    // wider, the text is set a pixel smaller until every line fits.
    memo->ensurePolished();
    // The margin of 4 is the document margin of 2 set above, counted on both sides; change the two
    // together. The frame width is read after ensurePolished, once the style has been applied.
    const int frame = 2 * memo->frameWidth(), margin = 4;
    // Sizes 11 and 10 are measured; 9 is the floor and is taken without measuring. If a line is
    // still too wide there, the memo wraps it.
    for (; font.pixelSize() > 9; font.setPixelSize(font.pixelSize() - 1)) {
        const QFontMetrics metrics(font);
        // A vertical scroll bar takes width from the text only when the lines are too tall. With a
        // frame width of 1, Memo2 has 33 - 2 = 31 pixels: two lines spaced at 13 need 30 and fit,
        // while at 14 they need 32, so the bar's width is taken off the room.
        const bool scrolls = lines.size() * metrics.lineSpacing() + margin > bounds.height() - frame;
        const int room = bounds.width() - frame - margin -
                         (scrolls ? memo->verticalScrollBar()->sizeHint().width() : 0);
        int widest = 0;
        // Trimmed, because several lines end in a space, which needs no room at the edge.
        for (const QString& line : lines) widest = std::max(widest, metrics.horizontalAdvance(line.trimmed()));
        if (widest <= room) break;
    }
    memo->setFont(font);
    memo->setPlainText(lines.join('\n'));
    // Background and text colour are both taken from the tool tip's pair, so that they match in a
    // light or a dark theme; replacing one alone could leave the text hard to read.
    QPalette palette = memo->palette();
    palette.setColor(QPalette::Base, palette.color(QPalette::ToolTipBase));
    palette.setColor(QPalette::Text, palette.color(QPalette::ToolTipText));
    memo->setPalette(palette);
    // Text to read, not a stop of Tab; a click still selects to copy.
    memo->setFocusPolicy(Qt::ClickFocus);
    return memo;
}

QLabel* MakeStaticText(QWidget* parent, const QString& name, const QString& caption, const QRect& bounds) {
    auto* text = new QLabel(caption, parent);
    text->setObjectName(name);
    text->setGeometry(bounds);
    QFont font = text->font();
    font.setBold(true);
    text->setFont(font);
    return text;
}

}  // namespace

// The click reaches the handler through Run, which turns an exception into an error box and ends
// quietly on TCancelled. Handlers may therefore simply throw, as ButtonSaveClick does without a
// source image; an exception must not pass through Qt's signal delivery.
QPushButton* TFormMain::MakeButton(QWidget* parent, const QString& name, const QString& caption,
                                   const QRect& bounds, void (TFormMain::*handler)()) {
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(name);
    button->setGeometry(bounds);
    connect(button, &QPushButton::clicked, this, [this, handler] { Run([this, handler] { (this->*handler)(); }); });
    button->setAutoDefault(true);  // Return on the focused button presses it
    return button;
}

// The constructor calls this before FormCreate. The object names given here are keys: FindImage,
// FindCheckBox, ShowProgress and OnCancelButton look controls up by them, so a name changed here
// must change there too, or the lookup returns null.
void TFormMain::CreateComponents() {
    setObjectName("FormMain");
    setWindowTitle("Pixvane 0.2");
    // This has to run before the first ":/" path below is read. The macro sits in a function
    // outside the namespace because Q_INIT_RESOURCE cannot be used inside one.
    InitResources();
    // The window's font is set before any child is made: MakeMemo and MakeStaticText start from
    // the font they find at that moment and change only parts of it.
    QFont font;
    font.setFamilies({"MS Sans Serif", "Liberation Sans", "Arial", "DejaVu Sans"});
    font.setPixelSize(11);
    setFont(font);
    // 818 x 564 outside a frame of 8-pixel borders and a 31-pixel caption,
    // and the modern row beside the grid.
    resize(802 + ModernRowWidth, 525);
    // Only a starting place: at the first show, showEvent moves the window if its frame would
    // leave the screen's available area, or to cascade it.
    move(372, 338);
    using Handler = void (TFormMain::*)();
    // The first three keys share their handlers with buttons made below, so key and click behave
    // alike. While a command is busy, TInputDiscarder swallows shortcuts as well.
    const std::pair<QKeySequence, Handler> keys[] = {{QKeySequence(Qt::CTRL | Qt::Key_O), &TFormMain::ButtonLoadImageClick},
                                                     {QKeySequence(Qt::CTRL | Qt::Key_E), &TFormMain::ButtonSaveClick},
                                                     {QKeySequence(Qt::CTRL | Qt::Key_S), &TFormMain::ButtonSaveIconClick},
                                                     {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O), &TFormMain::EditIconClick}};
    for (const auto& [sequence, handler] : keys) {
        auto* shortcut = new QShortcut(sequence, this);
        connect(shortcut, &QShortcut::activated, this, [this, handler] { Run([this, handler] { (this->*handler)(); }); });
    }
    QIcon icon;
    // One file per size, so that Qt can pick a drawn picture for these sizes instead of scaling
    // another.
    for (int size : {48, 32, 24, 16}) icon.addFile(QString(":/pixvane-%1.png").arg(size), QSize(size, size));
    setWindowIcon(icon);

    auto* source = MakeGroupBox(this, "GroupBoxSource", "Source Image", {16, 8, 273, 321});
    auto* panelImage = MakePanel(source, "PanelImage", {16, 24, 241, 241});
    // Positions add up through the parents: 16 + 16 + 16 = 48 from the window's left and 8 + 24 +
    // 16 = 48 from its top. The panel's 241 is the view's 209 with 16 on each side.
    ImageMain = new TImage(panelImage, "ImageMain", {16, 16, 209, 209}, TImage::Layout::Centred);
    // Having this handler is what lets the view take part in drags, as source and as target. It
    // only answers yes, so it needs no Run; the drop does the work and goes through Run.
    ImageMain->OnDragOver = [this](TImage* s) { return ImageMainDragOver(s); };
    ImageMain->OnDragDrop = [this](TImage* s) { Run([this, s] { ImageDragDrop(ImageMain, s); }); };
    // A dropped file takes the same path as one chosen in the dialog, so the window title and the
    // suggested icon name follow it too.
    ImageMain->AcceptFiles([this](const std::string& file) { Run([this, file] { LoadImageFile(file); }); });
    MakeButton(source, "ButtonLoadImage", "Load Image...", {72, 280, 113, 25}, &TFormMain::ButtonLoadImageClick);

    auto* exportBox = MakeGroupBox(this, "GroupBox1", "Export Image", {240, 344, 137, 169});
    auto* panel2 = MakePanel(exportBox, "Panel2", {16, 24, 97, 97});
    ImageSave = new TImage(panel2, "ImageSave", {8, 8, 81, 81}, TImage::Layout::Centred);
    // This view takes pictures from the window's other views only: it is given no AcceptFiles
    // handler.
    ImageSave->OnDragOver = [this](TImage* s) { return ImageSaveDragOver(s); };
    ImageSave->OnDragDrop = [this](TImage* s) { Run([this, s] { ImageDragDrop(ImageSave, s); }); };
    MakeButton(exportBox, "ButtonSave", "Save Image...", {16, 128, 97, 25}, &TFormMain::ButtonSaveClick);

    MakeMemo(this, "Memo1", {16, 344, 209, 169},
             {"Pixvane is an icon utility for Windows.", "It allows you to convert any image to a ",
              "windows multi-resolution icon file (.ICO). ", "Used in conjonction with Gimp and/or ",
              "Inkscape you have a complete free icon ", "design suite.", "It is using the ImageMagikObject ",
              QString("(%1) to convert ").arg(ImageMagickAddress), "between different format.",
              "It provides a very simple and easy GUI. "});

    auto* create = MakeButton(this, "BitBtnCreate", "", {328, 136, 65, 65}, &TFormMain::BitBtnCreateClick);
    create->setIcon(QIcon(":/create.png"));
    create->setIconSize(QSize(48, 48));
    create->setToolTip("Create all icons");

    auto* aspect = new QCheckBox("Keep Aspect Ratio", this);
    aspect->setObjectName("CheckBoxAspectRatio");
    aspect->setGeometry(296, 208, 113, 17);
    aspect->setEnabled(false);

    auto* iconBox = MakeGroupBox(this, "GroupBoxIcon", "Icon list", {424, 8, 369, 441});
    CreateSlotGrid(iconBox);
    // The box ends at 800 + ModernRowWidth - 6, which leaves 8 pixels to the window's right edge
    // at 802 + ModernRowWidth.
    CreateModernRow(MakeGroupBox(this, "GroupBoxModern", "Windows 10/11", {800, 8, ModernRowWidth - 6, 441}));

    MakeButton(this, "ButtonSaveIcon", "Save Icon File...", {448, 464, 137, 25}, &TFormMain::ButtonSaveIconClick);
    MakeButton(this, "Button2", "Load Icon File...", {608, 464, 137, 25}, &TFormMain::Button2Click)->setEnabled(false);

    // The links differ only in these arguments. Like the buttons, they call their handler through
    // Run, so LabelProofSheetClick may throw when nothing is ticked.
    auto makeLink = [this](const QString& name, const QString& caption, const QRect& bounds, const QString& tip,
                           void (TFormMain::*handler)()) {
        // Tab reaches it; Space or Return follows it.
        auto* link = new TLinkLabel(caption, this);
        link->setObjectName(name);
        link->setGeometry(bounds);
        link->setCursor(Qt::PointingHandCursor);
        link->setToolTip(tip);
        QFont linkFont = link->font();
        linkFont.setUnderline(true);
        link->setFont(linkFont);
        link->setStyleSheet("color: blue");
        connect(link, &TLinkLabel::clicked, this, [this, handler] { Run([this, handler] { (this->*handler)(); }); });
    };
    makeLink("LabelWebSite", "Pixvane Web site", {536, 504, 100, 13}, ProjectAddress, &TFormMain::LabelWebSiteClick);
    makeLink("LabelProofSheet", "Proof sheet", {448, 492, 80, 13},
             "Shows the icon as \"Save Icon File...\" would write it now, as Windows draws it over white, black, grey "
             "and a checkerboard",
             &TFormMain::LabelProofSheetClick);

    // Under the modern row, where nothing else is: how far a long command
    // is, and the button that stops it (Escape does too).
    progressPanel_ = new QWidget(this);
    // ShowProgress fills the label, bar and button of this panel, finding them by name inside it.
    progressPanel_->setObjectName("PanelProgress");
    progressPanel_->setGeometry(760, 456, 210, 64);
    MakeStaticText(progressPanel_, "LabelProgress", "", {0, 0, 210, 15});
    auto* bar = new QProgressBar(progressPanel_);
    bar->setObjectName("ProgressBarWork");
    bar->setGeometry(0, 20, 130, 21);
    auto* cancel = new QPushButton("Cancel", progressPanel_);
    cancel->setObjectName("ButtonCancel");
    cancel->setGeometry(138, 18, 72, 25);
    cancel->setToolTip("Stops the work (Escape); the window stays as it was before it");
    // This only records the request; the running work stops where it checks for it. While a
    // command is busy, TInputDiscarder catches the press before the button does, recognising it by
    // the name "ButtonCancel" and its place on the screen.
    connect(cancel, &QPushButton::clicked, this, [] { RequestCancel(); });
    // Hidden until a command has run for half a second or is asked to stop; the last TBusyCursor
    // to end hides it again.
    progressPanel_->hide();

    // The icon dialogs keep the filters given here. FormCreate, which runs next, puts filters from
    // BuildFilter into OpenPictureDialog and SaveDialogImage, so those two are changed there.
    OpenPictureDialog.kind = TFileDialog::Kind::Open;
    OpenPictureDialog.Filter =
        "All (*.jpg;*.jpeg;*.bmp;*.ico;*.emf;*.wmf)|*.jpg;*.jpeg;*.bmp;*.ico;*.emf;*.wmf|JPEG Image File "
        "(*.jpg)|*.jpg|JPEG Image File (*.jpeg)|*.jpeg|Bitmaps (*.bmp)|*.bmp|Icons (*.ico)|*.ico|Enhanced "
        "Metafiles (*.emf)|*.emf|Metafiles (*.wmf)|*.wmf";
    SavePictureDialog.kind = TFileDialog::Kind::Save;
    SavePictureDialog.Filter = "Icons (*.ico)|*.ico";
    SavePictureDialog.DefaultExt = "ICO";
    SaveDialogImage.kind = TFileDialog::Kind::Save;
    OpenPictureDialog.Title = "Load Image";
    SaveDialogImage.Title = "Save Image: export the picture";
    SavePictureDialog.Title = "Save Icon File";
    OpenIconDialog.kind = TFileDialog::Kind::Open;
    OpenIconDialog.Filter = "Icon files (*.ico;*.icns)|*.ico;*.icns|All Files (*.*)|*.*";
    OpenIconDialog.Title = "Edit Icon File";
}

void TFormMain::CreateSlotGrid(QWidget* group) {
    // These tables count from 0 but rows and columns from 1, hence the "- 1" at each use;
    // IconSizes and IconKinds are indexed by the row or column itself. A further row or column
    // needs an entry in each table first.
    static const int viewLeft[] = {94, 168, 240, 304};
    static const int checkLeft[] = {139, 202, 266, 330};
    static const int viewTopFirst[] = {64, 128, 192, 256, 320};
    static const int viewTop[] = {72, 136, 200, 264, 328};
    static const int checkTop[] = {106, 170, 234, 298};
    static const char* const rowCaptions[] = {"XP Style", "24 bits", "8 bits", "4 bits", "Mask"};
    static const int rowCaptionTop[] = {80, 144, 208, 272, 336};
    static const int rowCaptionWidth[] = {52, 42, 35, 35, 34};

    // The boxes lie beneath the views, so they are made first.
    new TShape(group, "Shape5", {24, 24, 65, 353});
    // Boxes are 65 wide at a step of 64, so neighbours share one outline: the third spans 216 to
    // 280 and the fourth begins at 280. The bars below, 321 wide from 24, end with the fourth box
    // at 344.
    for (int c = 1; c <= 4; ++c) new TShape(group, QString("Shape%1").arg(c), {88 + 64 * (c - 1), 24, 65, 353});
    const std::pair<int, int> bars[] = {{6, 56}, {10, 120}, {7, 184}, {8, 248}, {9, 312}};
    for (auto [number, top] : bars) new TShape(group, QString("Shape%1").arg(number), {24, top, 321, 3});

    // Both places in "%1x%1" take the one argument, since arg replaces every occurrence of the
    // marker.
    for (int c = 1; c <= 4; ++c)
        MakeStaticText(group, QString("StaticText%1").arg(c), QString("%1x%1").arg(IconSizes[c]),
                       {104 + 64 * (c - 1), 32, 38, 17});
    for (int r = 1; r <= 5; ++r)
        MakeStaticText(group, QString("StaticText%1").arg(4 + r), rowCaptions[r - 1],
                       {32, rowCaptionTop[r - 1], rowCaptionWidth[r - 1], 17});

    for (int r = 1; r <= SlotRows; ++r) {
        for (int c = 1; c <= SlotColumns; ++c) {
            const int top = c == 1 ? viewTopFirst[r - 1] : viewTop[r - 1];
            // The tag packs the slot's place as row times ten plus column: row 3, column 2 gives
            // 32, which RenderSlot splits again with / 10 and % 10. This holds while there are
            // fewer than ten columns.
            auto* view = new TImage(group, QString("Image%1_%2").arg(r).arg(c),
                                    {viewLeft[c - 1], top, IconSizes[c], IconSizes[c]}, TImage::Layout::Natural,
                                    r * 10 + c);
            view->OnDragOver = [this](TImage* s) { return ImageIconDragOver(s); };
            view->OnDragDrop = [this, view](TImage* s) { Run([this, view, s] { ImageIconDragDrop(view, s); }); };
            // ImageIconFileDrop decides by content: an icon file is opened for editing and fills
            // the whole grid, anything else is rendered for this slot alone.
            view->AcceptFiles(
                [this, view](const std::string& file) { Run([this, view, file] { ImageIconFileDrop(view, file); }); });
            // The mask row has a view but no box, since a mask is saved along with its column's
            // images. SlotCheckBox returns null there, and its callers test for that.
            if (r > IconRows) continue;
            auto* check = new TSlotCheckBox(group);
            check->setObjectName(QString("CheckBox%1_%2").arg(r).arg(c));
            check->setGeometry(checkLeft[c - 1], checkTop[r - 1], 15, 15);
        }
    }

    MakeMemo(group, "Memo2", {32, 384, 313, 33},
             {"Check the boxes corresponding to the sizes and resolutions you ", "want to save in the .ICO file"});
}

void TFormMain::CreateModernRow(QWidget* group) {
    // One slot per size, largest first: a check box and the image at its
    // size (the 256 one drawn reduced), on white as the grid's are.
    new TShape(group, "ShapeModern", {52, 20, 104, 356});
    int top = 24;
    for (int size : ModernSizes) {
        // 256 gets a square of 96, which is why it alone is Centred: that layout scales down,
        // while Natural would show just the top left part. The view's Picture() still holds the
        // full size, and IconToSave reads that.
        const int side = std::min(size, 96);
        // No tag is passed, so it stays 0. ModernSizeOf recognises these views by comparing
        // pointers, and the drop handlers must ask it before they read a tag as row and column.
        auto* view = new TImage(group, QString("ImageModern%1").arg(size), {56, top, side, side},
                                size == 256 ? TImage::Layout::Centred : TImage::Layout::Natural);
        view->OnDragOver = [this](TImage* s) { return ImageIconDragOver(s); };
        view->OnDragDrop = [this, view](TImage* s) { Run([this, view, s] { ImageIconDragDrop(view, s); }); };
        view->AcceptFiles(
            [this, view](const std::string& file) { Run([this, view, file] { ImageIconFileDrop(view, file); }); });
        auto* check = new TSlotCheckBox(QString::number(size), group);
        check->setObjectName(QString("CheckBoxModern%1").arg(size));
        // Centres the 17-pixel box on its image: beside a side of 96 it starts (96 - 17) / 2 = 39
        // pixels down, rounded down.
        check->setGeometry(8, top + (side - 17) / 2, 44, 17);
        check->setToolTip(size == 256 ? "Save Icon File... adds the 256 x 256 image, stored as PNG"
                                      : QString("Save Icon File... adds the %1 x %1 image, 32 bits with alpha").arg(size));
        // Each image pushes the next down by its own side and a gap of 8: after the 96-pixel one
        // at 24 the next starts at 128. A size added to ModernSizes must still fit the white box
        // of 356 above.
        top += side + 8;
    }
    MakeMemo(group, "Memo3", {8, 384, 148, 49},
             {"The sizes Windows 10 and 11", "use beyond the grid; 256 is", "stored as PNG"});
}

}  // namespace pixvane
