#include "mainwindow/Main.h"

#include <QApplication>
#include <QDesktopServices>
#include <QUrl>
#include <stdexcept>

#include "common/Files.h"
#include "conversion/MagickGeneral.h"
#include "conversion/Renditions.h"

namespace pixvane {

std::string WorkDir;

namespace {


// Shows the busy cursor while a command that may take a while runs.
class TBusyCursor {
public:
    TBusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~TBusyCursor() { QApplication::restoreOverrideCursor(); }
    TBusyCursor(const TBusyCursor&) = delete;
    TBusyCursor& operator=(const TBusyCursor&) = delete;
};

}  // namespace

QString ErrorBoxText(const QString& message) {
    if (!message.isEmpty() && message.back() > QChar('.')) return message + ".";
    return message;
}

TFormMain::TFormMain(std::unique_ptr<IMagickImage> magick, std::shared_ptr<IUserInterface> ui)
    : magick_(magick ? std::move(magick) : std::make_unique<TMagickImage>()),
      ui_(ui ? std::move(ui) : std::make_shared<TQtUserInterface>()) {
    CreateComponents();
    FormCreate();
}

TFormMain::~TFormMain() = default;

void TFormMain::Run(const std::function<void()>& command) {
    try {
        command();
    } catch (const std::exception& error) {
        ui_->ShowError(ErrorBoxText(QString::fromStdString(error.what())), this);
    } catch (...) {
        ui_->ShowError(ErrorBoxText("Unexpected error"), this);
    }
}

TImage* TFormMain::FindImage(const QString& name) const { return findChild<TImage*>(name); }
QCheckBox* TFormMain::FindCheckBox(const QString& name) const { return findChild<QCheckBox*>(name); }

TImage* TFormMain::SlotImage(int row, int column) const {
    return FindImage(QString("Image%1_%2").arg(row).arg(column));
}

QCheckBox* TFormMain::SlotCheckBox(int row, int column) const {
    return FindCheckBox(QString("CheckBox%1_%2").arg(row).arg(column));
}

void TFormMain::FormCreate() {
    OpenPictureDialog.Filter = QString::fromStdString(BuildFilter('R'));
    SaveDialogImage.Filter = QString::fromStdString(BuildFilter('W'));
}

void TFormMain::ButtonLoadImageClick() {
    if (!ui_->Execute(OpenPictureDialog, this)) return;
    TBusyCursor busy;
    const std::string input = OpenPictureDialog.FileName.toStdString();
    const std::string work = WorkDir + "tmpload.png";
    RemoveFileQuietly(work);
    // A picture of several images comes out as numbered files; old ones
    // would be mistaken for this picture's.
    for (const auto& stale : SceneFiles(work)) RemoveFileQuietly(stale);
    MagickImage1().Convert({input, work});
    // Of an icon the largest image is shown, of anything else the first.
    SettleSceneFiles(work, LooksLikeIcon(input));
    ImageMain->LoadPicture(work);
}

void TFormMain::ButtonSaveClick() {
    if (ImageMain->Picture().Empty())
        throw std::runtime_error("There is no source image to save: load an image first");
    if (!ui_->Execute(SaveDialogImage, this)) return;
    TBusyCursor busy;
    const std::string destination = SaveDialogImage.FileName.toStdString();
    const std::string work = WorkDir + "tmpload.png";
    ImageMain->Picture().SaveToFile(work);
    // The user's file is replaced only once the new one is complete.
    const std::string temporary = TemporarySibling(destination);
    try {
        MagickImage1().Convert({work, temporary});
        ReplaceFile(temporary, destination);
    } catch (...) {
        RemoveFileQuietly(temporary);
        for (const auto& scene : SceneFiles(temporary)) RemoveFileQuietly(scene);
        throw;
    }
}

bool TFormMain::ImageMainDragOver(TImage*) { return true; }
bool TFormMain::ImageSaveDragOver(TImage*) { return true; }

void TFormMain::ImageDragDrop(TImage* sender, TImage* source) {
    if (sender && source) sender->SetPicture(source->Picture());
}

void TFormMain::LabelWebSiteClick() { QDesktopServices::openUrl(QUrl(ProjectAddress)); }

void TFormMain::ConvertPicture(TImage* source, TImage* target, int width, int height, ConversionKind kind) {
    if (source->Picture().Empty()) throw std::runtime_error("There is no picture to render: load an image first");
    const std::string input = WorkDir + "tmp.png";
    const std::string output = WorkDir + RenditionFileName(width, kind);
    source->Picture().SaveToFile(input);
    MagickImage1().Convert(RenditionArguments(input, output, width, height, kind));
    FinishRendition(output, kind, width, height);
    target->LoadPicture(output);
}

void TFormMain::BitBtnCreateClick() {
    if (ImageMain->Picture().Empty()) throw std::runtime_error("There is no source image: load an image first");
    TBusyCursor busy;
    for (int r = 1; r <= SlotRows; ++r) {
        for (int c = 1; c <= SlotColumns; ++c) {
            ConvertPicture(ImageMain, ImageTmp, IconSizes[c], IconSizes[c], IconKinds[r]);
            if (TImage* slot = SlotImage(r, c)) slot->SetPicture(ImageTmp->Picture());
            if (QCheckBox* check = SlotCheckBox(r, c)) check->setChecked(true);
        }
    }
}

bool TFormMain::ImageIconDragOver(TImage*) { return true; }

void TFormMain::ImageIconDragDrop(TImage* sender, TImage* source) {
    if (!sender || !source) return;
    const int r = sender->Tag() / 10, c = sender->Tag() % 10;
    // A mask holds no alpha of its own: rendering it again would turn it
    // black, so a plain click on a mask slot changes nothing.
    if (sender == source && r == MaskRow) return;
    TBusyCursor busy;
    ConvertPicture(source, sender, IconSizes[c], IconSizes[c], IconKinds[r]);
}

void TFormMain::ButtonSaveIconClick() {
    if (!ui_->Execute(SavePictureDialog, this)) return;
    TIconFileHeader header;
    BuildIconFile(header);
    WriteFileAtomically(SavePictureDialog.FileName.toStdString(),
                        [&header](TStream& stream) { header.SaveToStream(stream); });
}

void TFormMain::Button2Click() {
    if (!ui_->Execute(OpenPictureDialog, this)) return;
    TFileStream stream(OpenPictureDialog.FileName.toStdString(), TFileStream::Mode::OpenRead);
    TIconFileHeader header;
    header.LoadFromStream(stream);
}

void TFormMain::BuildIconFile(TIconFileHeader& header) {
    (void)header;  // filled in by icon assembly
}

}  // namespace pixvane
