#include "mainwindow/Main.h"

#include <QApplication>
#include <QDesktopServices>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QUrl>
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <thread>

#include "io/IconFiles.h"
#include "formats/ProofSheet.h"
#include "core/Files.h"
#include "core/UserFiles.h"
#include "core/Stream.h"
#include "io/Export.h"
#include "io/Import.h"
#include "conversion/MagickGeneral.h"
#include "render/Renditions.h"
#include "render/IconAssembly.h"

namespace pixvane {

std::string WorkDir;

namespace {

// Throws away the person's clicks and keys while a long command works: input
// made then would act on a window that changed under it, or, held back,
// long after it was made. Painting and everything else goes on.
class TInputDiscarder : public QObject {
protected:
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TabletPress:
        case QEvent::TabletRelease:
            return true;
        default:
            return false;
        }
    }
};

int busyDepth = 0;

// Shows the busy cursor while a command that may take a while runs, and
// discards input meanwhile (what arrived is drained when it ends).
class TBusyCursor {
public:
    // Repaints what a closed dialog left on the window first.
    TBusyCursor() {
        if (busyDepth++ == 0) QCoreApplication::instance()->installEventFilter(&Discarder());
        QApplication::setOverrideCursor(Qt::WaitCursor);
        KeepPainted();
    }
    ~TBusyCursor() {
        QApplication::restoreOverrideCursor();
        if (--busyDepth == 0) {
            KeepPainted();
            QCoreApplication::instance()->removeEventFilter(&Discarder());
        }
    }
    TBusyCursor(const TBusyCursor&) = delete;
    TBusyCursor& operator=(const TBusyCursor&) = delete;

private:
    static TInputDiscarder& Discarder() {
        static TInputDiscarder discarder;
        return discarder;
    }
};

// The argument list that renders the rendition input for a slot of that
// size and kind.
TArgumentList SlotArguments(int width, int height, ConversionKind kind) {
    return RenditionArguments(WorkDir + "tmp.png", WorkDir + RenditionFileName(width, kind), width, height, kind);
}

}  // namespace

void KeepPainted() {
    // Input is discarded by the busy cursor's filter; without one, it waits.
    QCoreApplication::processEvents(busyDepth ? QEventLoop::AllEvents : QEventLoop::ExcludeUserInputEvents);
}

void WhileKeptPainted(const std::function<void()>& work) {
    std::exception_ptr failure;
    QEventLoop loop;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
    if (failure) std::rethrow_exception(failure);
}

QString ErrorBoxText(const QString& message) {
    if (!message.isEmpty() && message.back() > QChar('.')) return message + ".";
    return message;
}

TFormMain::TFormMain(std::unique_ptr<IMagickImage> magick, std::shared_ptr<IUserInterface> ui)
    : magick_(magick ? std::move(magick) : std::make_unique<TMagickImage>(true, WorkDir)),
      ui_(ui ? std::move(ui) : std::make_shared<TQtUserInterface>()) {
    CreateComponents();
    FormCreate();
}

TFormMain::~TFormMain() = default;

void TFormMain::Run(const std::function<void()>& command) {
    try {
        command();
    } catch (const std::bad_alloc&) {
        ui_->ShowError(ErrorBoxText("Out of memory"), this);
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
    LoadImageFile(OpenPictureDialog.FileName.toStdString());
}

void TFormMain::ImportFile(const std::string& file, const std::string& workName, bool shown,
                           const std::function<void(const TPicture&)>& use, const std::function<void()>& written) {
    std::string warning;
    {
        TBusyCursor busy;
        const std::string work = WorkDir + workName;
        TPicture picture;
        WhileKeptPainted([&] {
            warning = ImportPicture(MagickImage1(), file, work);
            if (written) written();
            picture.LoadFromFile(work);
            if (!shown) picture.Graphic()->DropDecoded();
        });
        use(picture);
    }
    // Once input is taken again: the box wants its OK.
    if (!warning.empty()) ui_->ShowWarning(ErrorBoxText(QString::fromStdString(warning)), this);
}

void TFormMain::LoadImageFile(const std::string& input) {
    // "Create all icons" is likely next, on these very bytes: the library
    // may read them while the picture is decoded for its view and while the
    // user looks.
    ImportFile(
        input, "tmpload.png", true, [this](const TPicture& picture) { ImageMain->SetPicture(picture); },
        [this] { MagickImage1().Prefetch(WorkDir + "tmpload.png"); });
}

void TFormMain::ButtonSaveClick() {
    if (ImageMain->Picture().Empty())
        throw std::runtime_error("There is no source image to save: load an image first");
    if (!ui_->Execute(SaveDialogImage, this)) return;
    TBusyCursor busy;
    const std::string destination = SaveDialogImage.FileName.toStdString();
    const std::string work = WorkDir + "tmpload.png";
    const TPicture picture = ImageMain->Picture();
    WhileKeptPainted([&] {
        picture.SaveToFile(work);
        ExportPicture(MagickImage1(), work, destination);
    });
}

bool TFormMain::ImageMainDragOver(TImage*) { return true; }
bool TFormMain::ImageSaveDragOver(TImage*) { return true; }

void TFormMain::ImageDragDrop(TImage* sender, TImage* source) {
    if (sender && source) sender->SetPicture(source->Picture());
}

void TFormMain::LabelWebSiteClick() { QDesktopServices::openUrl(QUrl(ProjectAddress)); }

bool TFormMain::TSavedPicture::Holds(const TPicture& picture, const std::string& file) const {
    return !picture.Empty() && picture.Graphic() == picture_.Graphic() && file == file_ && FileStamp(file) == stamp_;
}

void TFormMain::TSavedPicture::Remember(const TPicture& picture, const std::string& file) {
    picture_.Assign(picture);
    file_ = file;
    stamp_ = FileStamp(file);
}

void TFormMain::SaveRenditionInput(const TPicture& picture) {
    const std::string input = WorkDir + "tmp.png";
    // Writing the same picture again gives the same bytes; skip it while
    // the file is as this window left it.
    if (lastInput_.Holds(picture, input)) return;
    picture.SaveToFile(input);
    lastInput_.Remember(picture, input);
}

void TFormMain::ConvertPicture(TImage* source, TImage* target, int width, int height, ConversionKind kind) {
    ConvertPicture(source->Picture(), target, width, height, kind);
}

void TFormMain::ConvertPicture(const TPicture& source, TImage* target, int width, int height, ConversionKind kind) {
    if (source.Empty()) throw std::runtime_error("There is no picture to render: load an image first");
    const TArgumentList list = SlotArguments(width, height, kind);
    SaveRenditionInput(source);
    TPicture rendition;
    WhileKeptPainted([&] {
        MagickImage1().Convert(list);
        FinishRendition(list.back(), kind, width, height);
        rendition.LoadFromFile(list.back());
    });
    target->SetPicture(rendition);
}

void TFormMain::BitBtnCreateClick() {
    if (ImageMain->Picture().Empty()) throw std::runtime_error("There is no source image: load an image first");
    TBusyCursor busy;
    // The twenty lists are known ahead: the service may start on all of them.
    SaveRenditionInput(ImageMain->Picture());
    std::vector<TArgumentList> lists = GridArguments(WorkDir + "tmp.png", WorkDir);
    lists.push_back(SlotArguments(256, 256, kindAlpha));
    MagickImage1().Expect(lists);
    for (int r = 1; r <= SlotRows; ++r) {
        for (int c = 1; c <= SlotColumns; ++c) {
            ConvertPicture(ImageMain, SlotImage(r, c), IconSizes[c], IconSizes[c], IconKinds[r]);
            if (QCheckBox* check = SlotCheckBox(r, c)) check->setChecked(true);
            KeepPainted();  // each slot shows as soon as it is done
        }
    }
    // The 256 x 256 PNG image from the same picture, so that a save writes
    // one picture's renditions whatever was loaded since.
    ConvertPicture(ImageMain, Image256, 256, 256, kindAlpha);
}

bool TFormMain::ImageIconDragOver(TImage*) { return true; }

void TFormMain::ImageIconDragDrop(TImage* sender, TImage* source) {
    if (!sender || !source) return;
    const int r = sender->Tag() / 10, c = sender->Tag() % 10;
    // A plain click drops a slot onto itself. Rendering it again would turn
    // a mask black and quantise a 256- or 16-colour picture anew, drifting
    // further at each click: those slots keep their pictures. (The colour
    // rows render their own size again, which changes no pixel.)
    if (sender == source && (r == MaskRow || IconKinds[r] == kind256 || IconKinds[r] == kind16)) return;
    TBusyCursor busy;
    ConvertPicture(source, sender, IconSizes[c], IconSizes[c], IconKinds[r]);
}

void TFormMain::ImageIconFileDrop(TImage* sender, const std::string& file) {
    // Only its rendition is shown.
    ImportFile(file, "tmpdrop.png", false, [this, sender](const TPicture& picture) {
        const int r = sender->Tag() / 10, c = sender->Tag() % 10;
        ConvertPicture(picture, sender, IconSizes[c], IconSizes[c], IconKinds[r]);
    });
}

QPoint PlaceOnScreen(const QRect& frame, const QRect& available) {
    QPoint at = frame.topLeft();
    if (frame.right() > available.right()) at.rx() -= frame.right() - available.right();
    if (frame.bottom() > available.bottom()) at.ry() -= frame.bottom() - available.bottom();
    at.setX(std::max(at.x(), available.left()));
    at.setY(std::max(at.y(), available.top()));
    return at;
}

void TFormMain::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (placed_ || !screen()) return;
    placed_ = true;
    const QRect frame = frameGeometry();
    const QPoint at = PlaceOnScreen(frame, screen()->availableGeometry());
    if (at != frame.topLeft()) move(at);
}

void TFormMain::ButtonSaveIconClick() {
    if (!ui_->Execute(SavePictureDialog, this)) return;
    const std::string file = SavePictureDialog.FileName.toStdString();
    bool empty = false;
    {
        TBusyCursor busy;
        TIconFileHeader header;
        // The 256-pixel PNG image comes first, where other writers put it
        // and GNOME's reader needs it: the one the window shows.
        if (CheckBoxPng256->isChecked()) {
            const TGraphic* png = Image256->Picture().Graphic();
            if (!png) throw std::runtime_error("There is no 256 x 256 PNG image yet: click \"Create all icons\" first");
            auto [entry, image] = header.AddIcon();
            image->InitFromPng(*entry, 256, png->Bytes());
        }
        BuildIconFile(header);
        WriteFileAtomically(file, [&header](TStream& stream) { header.SaveToStream(stream); });
        lastSavedIcon_ = file;
        empty = header.Images.empty();
    }
    // Once input is taken again: the box wants its OK.
    if (empty)
        ui_->ShowWarning(ErrorBoxText(QString("The icon file \"%1\" holds no image: tick the renditions to keep, then "
                                              "save again")
                                          .arg(QFile::decodeName(file.c_str()))),
                         this);
}

void TFormMain::LabelProofSheetClick() {
    if (lastSavedIcon_.empty()) throw std::runtime_error("Save an icon file first: the proof sheet shows the icon saved");
    TBusyCursor busy;
    const TReadIcon icon = ReadIconFile(lastSavedIcon_);
    QPixmap sheet;
    sheet.loadFromData(DrawProofSheet(icon.images, icon.labels, "png"), "PNG");
    if (!proofSheet_) {
        proofSheet_ = new QScrollArea(this);
        proofSheet_->setObjectName("FormProofSheet");
        proofSheet_->setWindowFlag(Qt::Window);
        proofSheet_->setWidget(new QLabel);
        proofSheet_->widget()->setObjectName("ImageProofSheet");
    }
    proofSheet_->setWindowTitle(QString("Proof sheet: %1").arg(QFile::decodeName(lastSavedIcon_.c_str())));
    auto* label = static_cast<QLabel*>(proofSheet_->widget());
    label->setPixmap(sheet);
    label->resize(sheet.size());
    proofSheet_->resize(std::min(sheet.width() + 24, 1000), std::min(sheet.height() + 24, 760));
    proofSheet_->show();
    proofSheet_->raise();
}

void TFormMain::Button2Click() {
    if (!ui_->Execute(OpenPictureDialog, this)) return;
    TFileStream stream(OpenPictureDialog.FileName.toStdString(), TFileStream::Mode::OpenRead);
    TIconFileHeader header;
    header.LoadFromStream(stream);
}

void TFormMain::BuildIconFile(TIconFileHeader& header) {
    for (int r = 1; r <= IconRows; ++r) {
        for (int c = 1; c <= SlotColumns; ++c) {
            QCheckBox* check = SlotCheckBox(r, c);
            if (!check || !check->isChecked()) continue;
            AddSlotIcon(header, r, c, SlotImage(r, c)->Picture(), SlotImage(MaskRow, c)->Picture());
        }
    }
}

}  // namespace pixvane
