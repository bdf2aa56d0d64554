#include "mainwindow/Main.h"

#include <QApplication>
#include <QDesktopServices>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QUrl>
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <thread>

#include "conversion/MagickGeneral.h"
#include "core/Stream.h"
#include "core/UserFiles.h"
#include "formats/ProofSheet.h"
#include "io/IconFiles.h"
#include "render/IconAssembly.h"
#include "render/Renditions.h"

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
      ui_(ui ? std::move(ui) : std::make_shared<TQtUserInterface>()),
      pipeline_(std::make_unique<TPipeline>(*magick_, WorkDir)) {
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

void TFormMain::ImportFile(const std::string& file, const std::string& work, bool shown,
                           const std::function<void(const TPicture&)>& use) {
    TPipeline::TImported imported;
    {
        TBusyCursor busy;
        WhileKeptPainted([&] { imported = pipeline_->Import(file, work, shown); });
        use(imported.picture);
    }
    // Once input is taken again: the box wants its OK.
    if (!imported.warning.empty()) ui_->ShowWarning(ErrorBoxText(QString::fromStdString(imported.warning)), this);
}

void TFormMain::LoadImageFile(const std::string& input) {
    ImportFile(input, pipeline_->Files().Loaded(), true, [this, &input](const TPicture& picture) {
        ImageMain->SetPicture(picture);
        // The title names the picture loaded.
        const QString name = QFileInfo(QFile::decodeName(input.c_str())).fileName();
        setWindowTitle(QString("%1 - Pixvane 0.2").arg(name));
    });
}

void TFormMain::ButtonSaveClick() {
    if (ImageMain->Picture().Empty())
        throw std::runtime_error("There is no source image to save: load an image first");
    if (!ui_->Execute(SaveDialogImage, this)) return;
    TBusyCursor busy;
    const std::string destination = SaveDialogImage.FileName.toStdString();
    const TPicture picture = ImageMain->Picture();
    WhileKeptPainted([&] { pipeline_->Export(picture, destination); });
}

bool TFormMain::ImageMainDragOver(TImage*) { return true; }
bool TFormMain::ImageSaveDragOver(TImage*) { return true; }

void TFormMain::ImageDragDrop(TImage* sender, TImage* source) {
    if (sender && source) sender->SetPicture(source->Picture());
}

void TFormMain::LabelWebSiteClick() { QDesktopServices::openUrl(QUrl(ProjectAddress)); }

void TFormMain::ConvertPicture(TImage* source, TImage* target, int width, int height, ConversionKind kind) {
    ConvertPicture(source->Picture(), target, width, height, kind);
}

void TFormMain::ConvertPicture(const TPicture& source, TImage* target, int width, int height, ConversionKind kind) {
    if (source.Empty()) throw std::runtime_error("There is no picture to render: load an image first");
    pipeline_->UseAsInput(source);
    TPicture rendition;
    WhileKeptPainted([&] { rendition = pipeline_->Render({kind, width, height}); });
    target->SetPicture(rendition);
}

void TFormMain::BitBtnCreateClick() {
    if (ImageMain->Picture().Empty()) throw std::runtime_error("There is no source image: load an image first");
    TBusyCursor busy;
    // The renditions are known ahead: the service may start on all of them.
    pipeline_->UseAsInput(ImageMain->Picture());
    std::vector<TRecipe> recipes = GridRecipes();
    recipes.push_back({kindAlpha, 256, 256});
    pipeline_->Expect(recipes);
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
    ImportFile(file, pipeline_->Files().Dropped(), false, [this, sender](const TPicture& picture) {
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
        TIconFileHeader header = IconToSave();
        WriteFileAtomically(file, [&header](TStream& stream) { header.SaveToStream(stream); });
        empty = header.Images.empty();
    }
    // Once input is taken again: the box wants its OK.
    if (empty)
        ui_->ShowWarning(ErrorBoxText(QString("The icon file \"%1\" holds no image: tick the renditions to keep, then "
                                              "save again")
                                          .arg(QFile::decodeName(file.c_str()))),
                         this);
}

TIconFileHeader TFormMain::IconToSave() {
    TIconFileHeader header;
    // The 256-pixel PNG image comes first, where other writers put it and
    // GNOME's reader needs it: the one the window shows.
    if (CheckBoxPng256->isChecked()) {
        const TGraphic* png = Image256->Picture().Graphic();
        if (!png) throw std::runtime_error("There is no 256 x 256 PNG image yet: click \"Create all icons\" first");
        auto [entry, image] = header.AddIcon();
        image->InitFromPng(*entry, 256, png->Bytes());
    }
    BuildIconFile(header);
    return header;
}

void TFormMain::LabelProofSheetClick() {
    TBusyCursor busy;
    const TIconFileHeader header = IconToSave();
    if (header.Images.empty())
        throw std::runtime_error("There is nothing to show: the proof sheet shows the ticked renditions as \"Save Icon "
                                 "File...\" would write them");
    const TReadIcon icon = ReadIcon(header);
    QPixmap sheet;
    sheet.loadFromData(DrawProofSheet(icon.images, icon.labels, "png"), "PNG");
    if (!proofSheet_) {
        proofSheet_ = new QScrollArea(this);
        proofSheet_->setObjectName("FormProofSheet");
        proofSheet_->setWindowFlag(Qt::Window);
        proofSheet_->setWidget(new QLabel);
        proofSheet_->widget()->setObjectName("ImageProofSheet");
        auto* close = new QShortcut(QKeySequence(Qt::Key_Escape), proofSheet_);
        connect(close, &QShortcut::activated, proofSheet_, &QWidget::close);
    }
    proofSheet_->setWindowTitle("Proof sheet: the icon as it would be saved, over white, black, grey and a checkerboard");
    auto* label = static_cast<QLabel*>(proofSheet_->widget());
    label->setPixmap(sheet);
    label->resize(sheet.size());
    // At most nine tenths of the screen; the sheet scrolls inside.
    const QRect screen = this->screen() ? this->screen()->availableGeometry() : QRect(0, 0, 1000, 760);
    proofSheet_->resize(std::min(sheet.width() + 24, screen.width() * 9 / 10),
                        std::min(sheet.height() + 24, screen.height() * 9 / 10));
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
