#include "mainwindow/Main.h"

#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QFile>
#include <QDir>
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
#include "core/Progress.h"
#include "core/Stream.h"
#include "platform/FileStream.h"
#include "platform/Files.h"
#include "platform/UserFiles.h"
#include "formats/ProofSheet.h"
#include "io/IconFiles.h"
#include "picture/PngImage.h"
#include "render/IconAssembly.h"
#include "render/Renditions.h"

namespace pixvane {

std::string WorkDir;

namespace {

void CancelWork();
bool OnCancelButton(const QMouseEvent* event);

// Throws away the person's clicks and keys while a long command works: input
// made then would act on a window that changed under it, or, held back,
// long after it was made. Painting and everything else goes on.
// Two inputs do reach it: Escape and a click on the Cancel button shown
// beside the work ask it to stop.
class TInputDiscarder : public QObject {
protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            CancelWork();
            return true;
        }
        if (event->type() == QEvent::MouseButtonPress && OnCancelButton(static_cast<QMouseEvent*>(event))) {
            CancelWork();
            return true;
        }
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
// The window whose command is running, and since when.
TFormMain* busyForm = nullptr;
QElapsedTimer busySince;

// Shows the busy cursor while a command that may take a while runs, and
// discards input meanwhile (what arrived is drained when it ends). The
// work is watched: past half a second, the window shows how far it is,
// with a Cancel button.
class TBusyCursor {
public:
    // Repaints what a closed dialog left on the window first.
    explicit TBusyCursor(TFormMain* form) {
        if (busyDepth++ == 0) {
            busyForm = form;
            busySince.start();
            QCoreApplication::instance()->installEventFilter(&Discarder());
        }
        QApplication::setOverrideCursor(Qt::WaitCursor);
        KeepPainted();
    }
    ~TBusyCursor() {
        QApplication::restoreOverrideCursor();
        if (--busyDepth == 0) {
            if (busyForm) busyForm->ShowProgress(false);
            busyForm = nullptr;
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
    TWatchedWork watched_;
};

// The work is shown once it has run for half a second.
void ShowBusyProgress() {
    if (busyForm && busySince.isValid() && busySince.elapsed() >= 500) busyForm->ShowProgress(true);
}

void CancelWork() {
    RequestCancel();
    if (busyForm) busyForm->ShowProgress(true);
}

bool OnCancelButton(const QMouseEvent* event) {
    const QPushButton* cancel = busyForm ? busyForm->findChild<QPushButton*>("ButtonCancel") : nullptr;
    if (!cancel || !cancel->isVisible() || !cancel->isEnabled()) return false;
    const QPoint at = event->globalPosition().toPoint();
    return QRect(cancel->mapToGlobal(QPoint(0, 0)), cancel->size()).contains(at);
}

}  // namespace

void KeepPainted() {
    ShowBusyProgress();
    // Input is discarded by the busy cursor's filter; without one, it waits.
    QCoreApplication::processEvents(busyDepth ? QEventLoop::AllEvents : QEventLoop::ExcludeUserInputEvents);
}

void WhileKeptPainted(const std::function<void()>& work) {
    ThrowIfCancelled();
    std::exception_ptr failure;
    QEventLoop loop;
    QTimer progress;
    QObject::connect(&progress, &QTimer::timeout, &loop, ShowBusyProgress);
    progress.start(100);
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
    // Whatever a step stopped on request failed with, the stop is the news.
    if (failure && CancelRequested()) throw TCancelled();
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
    } catch (const TCancelled&) {
        // Stopped as asked: the window is as it was before.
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

TImage* TFormMain::ModernImage(int size) const { return FindImage(QString("ImageModern%1").arg(size)); }
QCheckBox* TFormMain::ModernCheckBox(int size) const { return FindCheckBox(QString("CheckBoxModern%1").arg(size)); }

int TFormMain::ModernSizeOf(const TImage* view) const {
    for (int size : ModernSizes)
        if (view && view == ModernImage(size)) return size;
    return 0;
}

void TFormMain::FormCreate() {
    // .icns files load too, beside the icons: the program reads them itself.
    QString readable = QString::fromStdString(BuildFilter('R'));
    readable.replace("*.ico;", "*.ico;*.icns;");
    readable.replace("|(*.ico) Microsoft icon|*.ico", "|(*.ico) Microsoft icon|*.ico|(*.icns) Apple icon image|*.icns");
    OpenPictureDialog.Filter = readable;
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
        TBusyCursor busy(this);
        SetProgress("Loading \"" + QFileInfo(QFile::decodeName(file.c_str())).fileName().toStdString() + "\"", 0, 0);
        WhileKeptPainted([&] { imported = pipeline_->Import(file, work, shown); });
        use(imported.picture);
    }
    // Once input is taken again: the box wants its OK.
    if (!imported.warning.empty()) ui_->ShowWarning(ErrorBoxText(QString::fromStdString(imported.warning)), this);
}

void TFormMain::LoadImageFile(const std::string& input) {
    ImportFile(input, pipeline_->Files().Loaded(), true, [this, &input](const TPicture& picture) {
        ImageMain->SetPicture(picture);
        // The title names the picture loaded; its icon is offered under its
        // name.
        const QFileInfo info(QFile::decodeName(input.c_str()));
        setWindowTitle(QString("%1 - Pixvane 0.2").arg(info.fileName()));
        SavePictureDialog.FileName = info.dir().filePath(info.completeBaseName() + ".ico");
    });
}

void TFormMain::ButtonSaveClick() {
    if (ImageMain->Picture().Empty())
        throw std::runtime_error("There is no source image to save: load an image first");
    if (!ui_->Execute(SaveDialogImage, this)) return;
    TBusyCursor busy(this);
    const std::string destination = SaveDialogImage.FileName.toStdString();
    SetProgress("Exporting \"" + QFileInfo(SaveDialogImage.FileName).fileName().toStdString() + "\"", 0, 0);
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
    keptInSlot_.erase(target);  // rendered anew: an edited icon's image no longer
}

void TFormMain::RenderModern(const TPicture& source, int size) {
    ConvertPicture(source, ModernImage(size), size, size, kindAlpha);
    StepDone();
    if (size == 256) return;  // stored as PNG: no mask
    TPicture mask;
    WhileKeptPainted([&] { mask = pipeline_->Render({kindMask, size, size}); });
    modernMasks_[size] = mask;
    StepDone();
}

void TFormMain::BitBtnCreateClick() {
    if (ImageMain->Picture().Empty()) throw std::runtime_error("There is no source image: load an image first");
    TBusyCursor busy(this);
    // The renditions are known ahead: the service may start on all of them.
    pipeline_->UseAsInput(ImageMain->Picture());
    std::vector<TRecipe> recipes = GridRecipes();
    for (int size : ModernSizes) {
        recipes.push_back({kindAlpha, size, size});
        if (size != 256) recipes.push_back({kindMask, size, size});
    }
    // Stopped, the window goes back to what it showed before the click.
    const TGridState before = GridState();
    try {
        SetProgress("Creating the icons", 0, int(recipes.size()));
        pipeline_->Expect(recipes);
        for (int r = 1; r <= SlotRows; ++r) {
            for (int c = 1; c <= SlotColumns; ++c) {
                ConvertPicture(ImageMain, SlotImage(r, c), IconSizes[c], IconSizes[c], IconKinds[r]);
                if (QCheckBox* check = SlotCheckBox(r, c)) check->setChecked(true);
                StepDone();
                KeepPainted();  // each slot shows as soon as it is done
            }
        }
        // The modern row from the same picture, so that a save writes one
        // picture's renditions whatever was loaded since. Its boxes stay as
        // the person left them: the default icon is the grid's.
        for (int size : ModernSizes) {
            RenderModern(ImageMain->Picture(), size);
            KeepPainted();
        }
    } catch (const TCancelled&) {
        SetGridState(before);
        throw;
    }
    // Every slot is this picture's now: an icon being edited is no more,
    // nor its images that no slot showed.
    edited_.reset();
    keptInSlot_.clear();
    keptOthers_.clear();
}

TFormMain::TGridState TFormMain::GridState() const {
    TGridState state;
    for (int r = 1; r <= SlotRows; ++r)
        for (int c = 1; c <= SlotColumns; ++c) {
            const QCheckBox* check = SlotCheckBox(r, c);
            state.views.push_back({SlotImage(r, c)->Picture(), check && check->isChecked()});
        }
    for (int size : ModernSizes) state.views.push_back({ModernImage(size)->Picture(), ModernCheckBox(size)->isChecked()});
    state.modernMasks = modernMasks_;
    state.edited = edited_;
    state.keptInSlot = keptInSlot_;
    state.keptOthers = keptOthers_;
    return state;
}

void TFormMain::SetGridState(const TGridState& state) {
    std::size_t i = 0;
    for (int r = 1; r <= SlotRows; ++r)
        for (int c = 1; c <= SlotColumns; ++c, ++i) {
            SlotImage(r, c)->SetPicture(state.views[i].first);
            if (QCheckBox* check = SlotCheckBox(r, c)) check->setChecked(state.views[i].second);
        }
    for (int size : ModernSizes) {
        ModernImage(size)->SetPicture(state.views[i].first);
        ModernCheckBox(size)->setChecked(state.views[i++].second);
    }
    modernMasks_ = state.modernMasks;
    edited_ = state.edited;
    keptInSlot_ = state.keptInSlot;
    keptOthers_ = state.keptOthers;
}

void TFormMain::ShowProgress(bool shown) {
    if (!progressPanel_) return;
    auto* cancel = progressPanel_->findChild<QPushButton*>("ButtonCancel");
    if (!shown) {
        progressPanel_->hide();
        cancel->setEnabled(true);
        cancel->setText("Cancel");
        return;
    }
    const TProgressNow now = ProgressNow();
    auto* bar = progressPanel_->findChild<QProgressBar*>("ProgressBarWork");
    auto* text = progressPanel_->findChild<QLabel*>("LabelProgress");
    if (now.total > 0) {
        // Steps done of all, the one under way counted in part.
        bar->setRange(0, now.total * 100);
        bar->setValue(std::min(now.total * 100, now.done * 100 + int(now.step * 100)));
        bar->setFormat(QString("%1 of %2").arg(std::min(now.done, now.total)).arg(now.total));
    } else {
        // The library's current step.
        bar->setRange(0, 100);
        bar->setValue(int(now.step * 100));
        bar->setFormat("%p%");
    }
    text->setText(now.cancelled ? QString("Stopping...") : QString::fromStdString(now.what));
    if (now.cancelled) {
        cancel->setEnabled(false);
        cancel->setText("Stopping");
    }
    progressPanel_->show();
    progressPanel_->raise();
}

bool TFormMain::ImageIconDragOver(TImage*) { return true; }

void TFormMain::ImageIconDragDrop(TImage* sender, TImage* source) {
    if (!sender || !source) return;
    if (const int size = ModernSizeOf(sender)) {
        // A click leaves a slot and its mask as they are.
        if (sender == source) return;
        TBusyCursor busy(this);
        RenderModern(source->Picture(), size);
        return;
    }
    const int r = sender->Tag() / 10;
    // A plain click drops a slot onto itself. Rendering it again would turn
    // a mask black and quantise a 256- or 16-colour picture anew, drifting
    // further at each click: those slots keep their pictures. (The colour
    // rows render their own size again, which changes no pixel.)
    if (sender == source && (r == MaskRow || IconKinds[r] == kind256 || IconKinds[r] == kind16)) return;
    TBusyCursor busy(this);
    RenderSlot(source->Picture(), sender);
}

void TFormMain::RenderSlot(const TPicture& source, TImage* slot) {
    const int r = slot->Tag() / 10, c = slot->Tag() % 10;
    ConvertPicture(source, slot, IconSizes[c], IconSizes[c], IconKinds[r]);
    // While an icon is edited, a column without a mask takes this
    // picture's: a save needs one, and no other picture's fits it.
    TImage* mask = SlotImage(MaskRow, c);
    if (edited_ && r != MaskRow && mask->Picture().Empty())
        ConvertPicture(source, mask, IconSizes[c], IconSizes[c], kindMask);
}

void TFormMain::ImageIconFileDrop(TImage* sender, const std::string& file) {
    // An icon file is one to edit, by its content; anything else a picture.
    if (IsIconFile(file)) return EditIconFile(file);
    // Only its rendition is shown.
    ImportFile(file, pipeline_->Files().Dropped(), false, [this, sender](const TPicture& picture) {
        if (const int size = ModernSizeOf(sender)) return RenderModern(picture, size);
        RenderSlot(picture, sender);
    });
}

namespace {

// An icon image as a slot shows it: its pixels, straight RGBA.
TPicture PictureOf(const TDrawnImage& drawn) {
    TPicture picture;
    picture.SetGraphic(std::make_shared<TPngImage>(EncodePng({drawn.width, drawn.height, 6, 8, drawn.Rgba(), {}, {}})));
    return picture;
}

QString ImageName(const TIconEntry& entry, const TIconObject& image) {
    return QString("%1x%2, %3 bits%4")
        .arg(EntrySide(entry.bWidth))
        .arg(EntrySide(entry.bHeight))
        .arg(ImageBits(image))
        .arg(image.Png.empty() ? "" : ", PNG");
}

}  // namespace

void TFormMain::EditIconClick() {
    if (!ui_->Execute(OpenIconDialog, this)) return;
    const std::string file = OpenIconDialog.FileName.toStdString();
    if (!IsIconFile(file)) {
        const TFileStream readable(file, TFileStream::Mode::OpenRead);  // a missing file is said to be so
        throw std::runtime_error("\"" + file + "\" is not an icon file (.ICO or .icns)");
    }
    EditIconFile(file);
}

void TFormMain::EditIconFile(const std::string& file) {
    QString text;
    std::vector<std::size_t> others;
    {
        TBusyCursor busy(this);
        TIconImages icon;
        WhileKeptPainted([&] { icon = ReadIconImages(file); });
        const auto header = std::make_shared<const TIconFileHeader>(std::move(icon.header));
        edited_ = header;
        keptInSlot_.clear();
        keptOthers_.clear();
        // The slot an image fills: its size in its depth (PNG images are 32
        // bits), in the grid or the modern row.
        auto slotFor = [this](int side, int bits) -> std::pair<TImage*, QCheckBox*> {
            for (int r = 1; r <= IconRows; ++r)
                for (int c = 1; c <= SlotColumns; ++c)
                    if (IconBitCounts[r] == bits && IconSizes[c] == side) return {SlotImage(r, c), SlotCheckBox(r, c)};
            for (int size : ModernSizes)
                if (bits == 32 && size == side) return {ModernImage(size), ModernCheckBox(size)};
            return {nullptr, nullptr};
        };
        // Every slot shows this icon's image or nothing: renditions of
        // another picture left in a slot would be saved beside it, and the
        // masks of another picture fit none of this icon's images (a
        // picture dropped on a slot now brings its own).
        for (int r = 1; r <= SlotRows; ++r)
            for (int c = 1; c <= SlotColumns; ++c) {
                SlotImage(r, c)->SetPicture(TPicture());
                if (QCheckBox* check = SlotCheckBox(r, c)) check->setChecked(false);
            }
        for (int size : ModernSizes) {
            ModernImage(size)->SetPicture(TPicture());
            ModernCheckBox(size)->setChecked(false);
        }
        QStringList otherNames;
        for (std::size_t i = 0; i < header->Images.size(); ++i) {
            const TIconEntry& entry = *header->Entries[i];
            const TIconObject& image = *header->Images[i];
            const int side = EntrySide(entry.bWidth);
            const auto [view, check] =
                side == EntrySide(entry.bHeight) ? slotFor(side, ImageBits(image)) : std::pair<TImage*, QCheckBox*>();
            if (view && !keptInSlot_.count(view)) {
                view->SetPicture(PictureOf(icon.drawn[i]));
                keptInSlot_[view] = i;
                check->setChecked(true);
                continue;
            }
            others.push_back(i);
            otherNames << "    " + ImageName(entry, image);
        }
        const QString name = QFileInfo(QFile::decodeName(file.c_str())).fileName();
        if (!others.empty())
            text = QString("\"%1\" holds images that no slot takes; a save keeps them as they are unless you untick "
                           "\"Keep other entries\":\n%2")
                       .arg(name, otherNames.join('\n'));
        if (!icon.leftOut.empty()) {
            QStringList left;
            for (const std::string& l : icon.leftOut) left << "    " + QString::fromStdString(l);
            text += QString(text.isEmpty() ? "" : "\n\n") +
                    QString("\"%1\" holds images an .ICO cannot hold, left out:\n%2").arg(name, left.join('\n'));
        }
    }
    // Once input is taken again: the box wants its OK.
    if (!others.empty()) {
        if (ui_->AskKeepOthers(text, this)) keptOthers_ = others;
    } else if (!text.isEmpty()) {
        ui_->ShowWarning(text, this);
    }
}

QPoint PlaceOnScreen(const QRect& frame, const QRect& available) {
    QPoint at = frame.topLeft();
    if (frame.right() > available.right()) at.rx() -= frame.right() - available.right();
    if (frame.bottom() > available.bottom()) at.ry() -= frame.bottom() - available.bottom();
    at.setX(std::max(at.x(), available.left()));
    at.setY(std::max(at.y(), available.top()));
    return at;
}

QPoint CascadeOnScreen(const QRect& frame, const QRect& available, int place) {
    const QPoint first = PlaceOnScreen(frame, available), step = QPoint(32, 32) * place;
    for (const QPoint at : {first + step, first - step})
        if (PlaceOnScreen(QRect(at, frame.size()), available) == at) return at;
    return first;
}

void TFormMain::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (placed_ || !screen()) return;
    placed_ = true;
    const QRect frame = frameGeometry();
    const QPoint at = CascadeOnScreen(frame, screen()->availableGeometry(), place_);
    if (at != frame.topLeft()) move(at);
}

void TFormMain::ButtonSaveIconClick() {
    if (!ui_->Execute(SavePictureDialog, this)) return;
    const std::string file = SavePictureDialog.FileName.toStdString();
    bool empty = false, kept = false;
    {
        TBusyCursor busy(this);
        TIconFileHeader header = IconToSave();
        empty = header.Images.empty();
        // An icon of no image is written as a new file, never over one
        // that is there: nothing ticked is no reason to lose it.
        kept = empty && PathKind(file) != TPathKind::Missing;
        if (!kept) WriteFileAtomically(file, [&header](TStream& stream) { header.SaveToStream(stream); });
    }
    // Once input is taken again: the box wants its OK.
    const QString name = QFile::decodeName(file.c_str());
    if (kept)
        ui_->ShowWarning(ErrorBoxText(QString("Nothing is ticked: \"%1\" is left as it was. Tick the renditions to "
                                              "keep, then save again")
                                          .arg(name)),
                         this);
    else if (empty)
        ui_->ShowWarning(ErrorBoxText(QString("The icon file \"%1\" holds no image: tick the renditions to keep, then "
                                              "save again")
                                          .arg(name)),
                         this);
}

void TFormMain::AddSlot(TIconFileHeader& header, TImage* view, const std::function<void()>& make) {
    const auto kept = keptInSlot_.find(view);
    if (kept != keptInSlot_.end()) CopyIcon(header, *edited_, kept->second);
    else make();
}

TIconFileHeader TFormMain::IconToSave() {
    TIconFileHeader header;
    if (ModernCheckBox(256)->isChecked())
        AddSlot(header, ModernImage(256), [&] {
            // The image the window shows, made by "Create all icons".
            const TPicture& png = ModernImage(256)->Picture();
            if (png.Empty()) throw std::runtime_error("There is no 256 x 256 PNG image yet: click \"Create all icons\" first");
            auto [entry, image] = header.AddIcon();
            image->InitFromPng(*entry, 256, IconPng(png, true));
        });
    BuildIconFile(header);
    for (int size : ModernSizes)
        if (size != 256 && ModernCheckBox(size)->isChecked())
            AddSlot(header, ModernImage(size),
                    [&] { AddSizedIcon(header, 1, size, ModernImage(size)->Picture(), modernMasks_[size]); });
    for (std::size_t i : keptOthers_) CopyIcon(header, *edited_, i);
    // The PNG image first, where other writers put it and GNOME's reader
    // needs it; then as the command line writes them.
    OrderImages(header);
    return header;
}

void TFormMain::LabelProofSheetClick() {
    TBusyCursor busy(this);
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
    // Escape closes it also where no window manager gives it the focus.
    proofSheet_->activateWindow();
    proofSheet_->setFocus(Qt::ActiveWindowFocusReason);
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
            AddSlot(header, SlotImage(r, c),
                    [&] { AddSlotIcon(header, r, c, SlotImage(r, c)->Picture(), SlotImage(MaskRow, c)->Picture()); });
        }
    }
}

}  // namespace pixvane
