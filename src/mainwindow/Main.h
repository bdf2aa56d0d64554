// The main window: the source and export views, the 5 x 4 grid of icon
// slots with their check boxes, and the commands behind its buttons and
// drops. Every command runs through one place that turns an escaping error
// into the error box; the window stays usable afterwards.
#pragma once

#include <QCheckBox>
#include <QWidget>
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

    // A file dropped from outside onto a slot: rendered for that slot only.
    void ImageIconFileDrop(TImage* sender, const std::string& file);

    // Renders source's picture for a slot of that size and kind into target.
    void ConvertPicture(TImage* source, TImage* target, int width, int height, ConversionKind kind);
    void ConvertPicture(const TPicture& source, TImage* target, int width, int height, ConversionKind kind);
    // Appends an entry and an image for every ticked slot of rows 1 to 4.
    void BuildIconFile(TIconFileHeader& header);
    // The icon file a save writes now: the 256 x 256 PNG image when its box
    // is ticked, then the ticked slots.
    TIconFileHeader IconToSave();

    IMagickImage& MagickImage1() { return *magick_; }

    TImage* ImageMain = nullptr;
    TImage* ImageSave = nullptr;
    QCheckBox* CheckBoxPng256 = nullptr;
    TImage* Image256 = nullptr;  // the 256 x 256 PNG image, made with the grid
    TFileDialog OpenPictureDialog;
    TFileDialog SavePictureDialog;
    TFileDialog SaveDialogImage;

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
    QPushButton* MakeButton(QWidget* parent, const QString& name, const QString& caption, const QRect& bounds,
                            void (TFormMain::*handler)());

    std::unique_ptr<IMagickImage> magick_;
    std::shared_ptr<IUserInterface> ui_;
    std::unique_ptr<TPipeline> pipeline_;
    bool placed_ = false;
    QScrollArea* proofSheet_ = nullptr;
};

}  // namespace pixvane
