#include "mainwindow/Main.h"

#include <QApplication>
#include <QDesktopServices>
#include <QUrl>
#include <algorithm>
#include <stdexcept>

#include "common/Files.h"
#include "conversion/Export.h"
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

// The argument list that renders the rendition input for a slot of that
// size and kind.
TArgumentList SlotArguments(int width, int height, ConversionKind kind) {
    return RenditionArguments(WorkDir + "tmp.png", WorkDir + RenditionFileName(width, kind), width, height, kind);
}

}  // namespace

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
    ExportPicture(MagickImage1(), work, destination);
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
    if (source->Picture().Empty()) throw std::runtime_error("There is no picture to render: load an image first");
    const TArgumentList list = SlotArguments(width, height, kind);
    SaveRenditionInput(source->Picture());
    MagickImage1().Convert(list);
    FinishRendition(list.back(), kind, width, height);
    target->LoadPicture(list.back());
}

void TFormMain::BitBtnCreateClick() {
    if (ImageMain->Picture().Empty()) throw std::runtime_error("There is no source image: load an image first");
    TBusyCursor busy;
    // The twenty lists are known ahead: the service may start on all of them.
    SaveRenditionInput(ImageMain->Picture());
    MagickImage1().Expect(GridArguments(WorkDir + "tmp.png", WorkDir));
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

namespace {

const char* const RowCaptions[] = {"", "XP Style", "24 bits", "8 bits", "4 bits", "Mask"};

std::string SlotName(int row, int column) {
    return std::string("\"") + RowCaptions[row] + "\" " + std::to_string(IconSizes[column]) + "x" +
           std::to_string(IconSizes[column]);
}

// The slot's PNG picture, when it has the size and layout its row needs.
const TPngImage& SlotPng(const TImage* view, int row, int column) {
    const TPngImage* png = view ? view->Picture().Png() : nullptr;
    const int size = IconSizes[column];
    if (!view || view->Picture().Empty())
        throw std::runtime_error("The " + SlotName(row, column) + " slot is ticked but holds no picture");
    const int bits = row <= 2 ? 24 : IconBitCounts[row];
    if (!png || png->Width() != size || png->Height() != size || png->BitsPerPixel() != bits ||
        (row == 1 && !png->HasAlpha()))
        throw std::runtime_error("The " + SlotName(row, column) + " slot does not hold a " +
                                 std::to_string(IconBitCounts[row]) + "-bit picture of " + std::to_string(size) +
                                 " pixels: create the icons again");
    return *png;
}

// The mask slot's bitmap. An empty slot has no rows to give.
const TBitmap& MaskBitmap(const TImage* view, int column) {
    const TBitmap* bitmap = view ? view->Picture().Bitmap() : nullptr;
    if (!bitmap) throw std::runtime_error("Scan line index out of range");
    if (bitmap->BitCount() != 1 || bitmap->Width() < IconSizes[column])
        throw std::runtime_error("The " + SlotName(MaskRow, column) + " slot does not hold a one-bit mask of " +
                                 std::to_string(IconSizes[column]) + " pixels: create the icons again");
    return *bitmap;
}

bool MaskBitSet(const TIconObject& image, int rowFromBottom, int x, int maskRowSize) {
    return image.AndBits[std::size_t(rowFromBottom) * maskRowSize + x / 8] & (0x80 >> (x % 8));
}

// Windows draws a 24-, 8- or 4-bit icon as (screen AND mask) XOR image, so
// only black leaves the screen as it is where the mask is set.
void BlackUnderMask(TIconObject& image, int size, int bits, int row, int column) {
    std::uint32_t black = 0;
    if (bits <= 8) {
        const auto it = std::find(image.Palette.begin(), image.Palette.end(), 0u);
        if (it == image.Palette.end())
            throw std::runtime_error("The " + SlotName(row, column) + " picture has no black among its colours");
        black = static_cast<std::uint32_t>(it - image.Palette.begin());
    }
    const int maskRowSize = AlignedRowSize(size, 1), rowSize = AlignedRowSize(size, bits);
    for (int y = 0; y < size; ++y) {
        std::uint8_t* xorRow = image.XorBits.data() + std::size_t(y) * rowSize;
        for (int x = 0; x < size; ++x) {
            if (!MaskBitSet(image, y, x, maskRowSize)) continue;
            if (bits == 24) {
                xorRow[3 * x] = xorRow[3 * x + 1] = xorRow[3 * x + 2] = 0;
            } else if (bits == 8) {
                xorRow[x] = static_cast<std::uint8_t>(black);
            } else {
                const int shift = x % 2 ? 0 : 4;
                xorRow[x / 2] = static_cast<std::uint8_t>((xorRow[x / 2] & ~(0xf << shift)) | black << shift);
            }
        }
    }
}

void FillImage(TIconObject& image, const TPngImage& png, const TBitmap& mask, int bits, int size) {
    const auto table = png.ColorTable();
    for (int i = 0; i < image.ColorCount; ++i)
        image.Palette[i] = table[4 * i] | table[4 * i + 1] << 8 | table[4 * i + 2] << 16 | std::uint32_t(table[4 * i + 3]) << 24;
    std::size_t k = 0;
    for (int y = size - 1; y >= 0; --y) {
        const auto colors = png.ColorRow(y);
        if (bits == 32) {
            const auto alpha = png.AlphaRow(y);
            for (int x = 0; x < AlignedRowSize(size, 32) / 4; ++x, k += 4) {
                std::copy_n(colors.begin() + 3 * x, 3, image.XorBits.begin() + k);
                image.XorBits[k + 3] = alpha[x];
            }
        } else {
            const int rowSize = AlignedRowSize(size, bits);
            std::copy_n(colors.begin(), rowSize, image.XorBits.begin() + k);
            k += rowSize;
        }
    }
    const int maskRowSize = AlignedRowSize(size, 1);
    std::size_t j = 0;
    for (int y = size - 1; y >= 0; --y, j += maskRowSize)
        std::copy_n(mask.ScanLine(y).begin(), maskRowSize, image.AndBits.begin() + j);
}

}  // namespace

void TFormMain::BuildIconFile(TIconFileHeader& header) {
    for (int r = 1; r <= IconRows; ++r) {
        for (int c = 1; c <= SlotColumns; ++c) {
            QCheckBox* check = SlotCheckBox(r, c);
            if (!check || !check->isChecked()) continue;
            auto [entry, image] = header.AddIcon();
            entry->SetFormat(c, r);
            image->InitFromEntry(*entry);
            const int size = entry->bWidth, bits = entry->wBitCount;
            const TPngImage& png = SlotPng(SlotImage(r, c), r, c);
            const TBitmap& mask = MaskBitmap(SlotImage(MaskRow, c), c);
            FillImage(*image, png, mask, bits, size);
            if (bits != 32) BlackUnderMask(*image, size, bits, r, c);
        }
    }
}

}  // namespace pixvane
