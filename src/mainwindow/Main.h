// The main window: the source and export views, the 5 x 4 grid of icon
// slots with their check boxes, and the commands behind its buttons and
// drops. Every command runs through one place that turns an escaping error
// into the error box; the window stays usable afterwards.
#pragma once

#include <QCheckBox>
#include <QWidget>
#include <array>
#include <map>
#include <functional>
#include <memory>
#include <string>

#include "conversion/ImageMagickObject_TLB.h"
#include "icondef/IconDef.h"
#include "mainwindow/Controls.h"
#include "mainwindow/UserInterface.h"
#include "pipeline/Pipeline.h"

class QPushButton;
class QScrollArea;
class QShowEvent;

namespace pixvane {

// The folder of the work files, with its trailing separator; set once at
// start-up, before the window exists.
extern std::string WorkDir;

// The project's web page, which the web-site link opens.
inline constexpr const char* ProjectAddress = "https://github.com/pixvane/pixvane";

// Paints what waits to be painted while a long command runs; input from the
// person is discarded meanwhile (while a busy cursor shows), so no command
// starts inside another and none runs long after it was asked for.
void KeepPainted();

// Runs work on a thread of its own while this one keeps the windows painted;
// returns when it is done, or throws what it threw.
void WhileKeptPainted(const std::function<void()>& work);

// The error box's text: the message, with "." appended when its last
// character sorts after ".".
QString ErrorBoxText(const QString& message);

// Where a window whose frame is `frame` goes so that it lies wholly inside
// `available`: where it is when it fits, else moved just enough (its top
// left corner kept inside when it is larger than the screen).
QPoint PlaceOnScreen(const QRect& frame, const QRect& available);

// Where the window of place `place` (0 for the first window open, 1 for the
// second ...) goes: the first window's place on the screen, moved 32
// pixels down and right for each place, or up and left where that leaves
// the screen, so that no window opens on top of another.
QPoint CascadeOnScreen(const QRect& frame, const QRect& available, int place);

// The sizes Windows 10 and 11 use that the grid lacks, made at 32 bits with
// alpha: the 256 x 256 image (stored as PNG) and 96, 64, 40 and 20.
inline constexpr std::array<int, 5> ModernSizes{256, 96, 64, 40, 20};
// Its column's width beside the grid.
inline constexpr int ModernRowWidth = 176;

class TFormMain : public QWidget {
    Q_OBJECT
public:
    // Both parts may be left out: the real conversion service and real
    // dialogs are used then.
    explicit TFormMain(std::unique_ptr<IMagickImage> magick = nullptr,
                       std::shared_ptr<IUserInterface> ui = nullptr);
    ~TFormMain() override;

    // Runs a command; an error that escapes it is shown in the error box.
    void Run(const std::function<void()>& command);

    // Components by name, as "Image3_2" or "CheckBox1_4"; nullptr when there
    // is none of that name and kind.
    TImage* FindImage(const QString& name) const;
    QCheckBox* FindCheckBox(const QString& name) const;
    TImage* SlotImage(int row, int column) const;
    QCheckBox* SlotCheckBox(int row, int column) const;
    // The modern row's slot of that size ("ImageModern96", "CheckBoxModern96").
    TImage* ModernImage(int size) const;
    QCheckBox* ModernCheckBox(int size) const;

    // Handlers of the window's events.
    void FormCreate();
    void ButtonLoadImageClick();
    // What "Load Image..." does with the file chosen.
    void LoadImageFile(const std::string& input);
    void ButtonSaveClick();
    bool ImageMainDragOver(TImage* source);
    bool ImageSaveDragOver(TImage* source);
    void ImageDragDrop(TImage* sender, TImage* source);
    void BitBtnCreateClick();
    bool ImageIconDragOver(TImage* source);
    void ImageIconDragDrop(TImage* sender, TImage* source);
    void ButtonSaveIconClick();
    void Button2Click();
    void LabelWebSiteClick();
    // Shows the proof sheet of the icon as "Save Icon File..." would write it
    // now, in a window of its own.
    void LabelProofSheetClick();

    // A file dropped from outside onto a slot: a picture is rendered for
    // that slot only; an icon file is taken up for editing (EditIconFile).
    void ImageIconFileDrop(TImage* sender, const std::string& file);
    // Fills every slot that an image of the icon file matches in size and
    // depth with that image, ticked, unticks the others and empties the mask
    // row; the images that
    // match none are kept for the save when the person leaves "Keep other
    // entries" ticked. A save writes every image not rendered anew since as
    // it was stored.
    void EditIconFile(const std::string& file);
    // Asks for an icon file (.ICO or .icns) and edits it (EditIconFile).
    void EditIconClick();

    // Renders source's picture for a slot of that size and kind into target.
    void ConvertPicture(TImage* source, TImage* target, int width, int height, ConversionKind kind);
    void ConvertPicture(const TPicture& source, TImage* target, int width, int height, ConversionKind kind);
    // Appends an entry and an image for every ticked slot of rows 1 to 4.
    void BuildIconFile(TIconFileHeader& header);
    // The icon file a save writes now: the ticked slots of the grid and of
    // the modern row, and the kept images of an icon being edited, in the
    // order the command line writes them (the PNG image first).
    TIconFileHeader IconToSave();

    IMagickImage& MagickImage1() { return *magick_; }
    // Shows how far the running command is (the bar, what it makes, and
    // Cancel), or hides all that.
    void ShowProgress(bool shown);
    // The window's place among the open ones (CascadeOnScreen), before it
    // is shown.
    void SetPlace(int place) { place_ = place; }

    TImage* ImageMain = nullptr;
    TImage* ImageSave = nullptr;
    TFileDialog OpenPictureDialog;
    TFileDialog SavePictureDialog;
    TFileDialog SaveDialogImage;
    // Ctrl+Shift+O: an icon file to edit, as a drop of it on the grid.
    TFileDialog OpenIconDialog;

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Reads the user's file into the work file `work` off this thread, hands
    // the picture to `use` (decoded for showing when `shown`) while still
    // busy, then shows the import's warning, if any.
    void ImportFile(const std::string& file, const std::string& work, bool shown,
                    const std::function<void(const TPicture&)>& use);
    void CreateComponents();
    void CreateSlotGrid(QWidget* group);
    void CreateModernRow(QWidget* group);
    // The size of a modern slot's view; 0 for any other view.
    int ModernSizeOf(const TImage* view) const;
    // Renders a grid slot from source, and, while an icon is edited, its
    // column's mask when the column has none.
    void RenderSlot(const TPicture& source, TImage* slot);
    // Renders a modern slot of that size, and its mask, from source.
    void RenderModern(const TPicture& source, int size);
    // Appends the image of a ticked slot: as it was stored when it holds
    // an edited icon's image, else made by `make`.
    void AddSlot(TIconFileHeader& header, TImage* view, const std::function<void()>& make);
    QPushButton* MakeButton(QWidget* parent, const QString& name, const QString& caption, const QRect& bounds,
                            void (TFormMain::*handler)());

    std::unique_ptr<IMagickImage> magick_;
    std::shared_ptr<IUserInterface> ui_;
    std::unique_ptr<TPipeline> pipeline_;
    bool placed_ = false;
    int place_ = 0;
    QScrollArea* proofSheet_ = nullptr;
    // The bar, its text and the Cancel button, shown while a command runs long.
    QWidget* progressPanel_ = nullptr;
    // What the slots show and what a save takes from them: a stopped
    // command puts back what was there before.
    struct TGridState {
        std::vector<std::pair<TPicture, bool>> views;
        std::map<int, TPicture> modernMasks;
        std::shared_ptr<const TIconFileHeader> edited;
        std::map<const TImage*, std::size_t> keptInSlot;
        std::vector<std::size_t> keptOthers;
    };
    TGridState GridState() const;
    void SetGridState(const TGridState& state);
    // The one-bit masks of the modern row's 32-bit images, by size.
    std::map<int, TPicture> modernMasks_;
    // An icon being edited: its images, which slot holds which as it was
    // stored (until the slot is rendered anew), and those kept beside.
    std::shared_ptr<const TIconFileHeader> edited_;
    std::map<const TImage*, std::size_t> keptInSlot_;
    std::vector<std::size_t> keptOthers_;
};

}  // namespace pixvane
