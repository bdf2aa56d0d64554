/*
 * Lays out and paints a contact sheet of icon images, then encodes it in memory. DrawProofSheet
 * works in two passes: the first finds a position for each image until the pixel limit is reached,
 * the second paints label and tiles there. Both passes take their measures from CellOf, so a
 * change to a cell's geometry belongs there. Drawn composites an image over one background at its
 * own size, and enlarging comes afterwards.
 */
#include "formats/ProofSheet.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QPainter>

#include <algorithm>
#include <stdexcept>

namespace pixvane {

namespace {

constexpr int Margin = 8;
constexpr int Gap = 12;
constexpr int LabelHeight = 16;
constexpr int SmallSide = 64;   // images this small are shown at 4x
constexpr int Zoom = 4;
constexpr int SheetWidth = 2000;  // cells flow into rows no wider than this
// Pixels of a sheet at most (64 MB drawn): an icon of thousands of images
// shows its first ones, and says how many more it holds.
constexpr std::int64_t MaxSheetPixels = 16 << 20;

struct Background {
    const char* name;
    Rgb a, b;  // a checkerboard of a and b; plain when equal
};
constexpr Background Backgrounds[] = {
    {"white", {255, 255, 255}, {255, 255, 255}},
    {"black", {0, 0, 0}, {0, 0, 0}},
    {"grey", {128, 128, 128}, {128, 128, 128}},
    {"checks", {255, 255, 255}, {204, 204, 204}},
};
// Has to match the table above, and be divisible by both column counts (4 and 2), or Cell::Height
// would lose a row.
constexpr int BackgroundCount = 4;

QImage Drawn(const TDrawnImage& image, const Background& background) {
    QImage out(image.width, image.height, QImage::Format_RGB32);
    for (int y = 0; y < image.height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < image.width; ++x) {
            // Squares are 4 image pixels wide, so they appear as 16 sheet pixels at 4x.
            const Rgb screen = ((x / 4 + y / 4) % 2) ? background.b : background.a;
            const Rgb p = image.Over(x, y, screen);
            line[x] = qRgb(p[0], p[1], p[2]);
        }
    }
    return out;
}

// One image's place on the sheet: its label above the four backgrounds, in
// a row when that is narrow enough, else two by two.
struct Cell {
    int zoom = 1;
    int columns = BackgroundCount;
    int tileWidth = 0, tileHeight = 0;
    // The last tile has no gap after it: a 16-pixel image at 4x takes 4 * (64 + 12) - 12 = 292.
    // The minimum of 160 leaves room for a label over tiny images.
    int Width() const { return std::max(columns * (tileWidth + Gap) - Gap, 160); }
    int Height() const { return LabelHeight + (BackgroundCount / columns) * (tileHeight + Gap) - Gap; }
};

Cell CellOf(const TDrawnImage& image) {
    Cell cell;
    cell.zoom = std::max(image.width, image.height) <= SmallSide ? Zoom : 1;
    cell.tileWidth = image.width * cell.zoom;
    cell.tileHeight = image.height * cell.zoom;
    // Tiles wider than 238 go two by two: 256 gives 4 * 268 = 1072, past 1000, while 192 gives 816
    // and stays in one row.
    if (BackgroundCount * (cell.tileWidth + Gap) > SheetWidth / 2) cell.columns = 2;
    return cell;
}

}  // namespace

QString ProofSheetFormat(const std::string& file) {
    // Standard output has no extension to go by.
    if (file == "-") return "png";
    const QString suffix = QFileInfo(QString::fromStdString(file)).suffix().toLower();
    const QList<QByteArray> formats = QImageWriter::supportedImageFormats();
    if (suffix.isEmpty() || !formats.contains(suffix.toLatin1()))
        throw std::runtime_error("a proof sheet is written as PNG, JPEG or BMP, which the name's extension says "
                                 "(.png, .jpg, .bmp)");
    return suffix;
}

QByteArray DrawProofSheet(const std::vector<TDrawnImage>& images, const std::vector<std::string>& labels,
                          const QString& format, std::size_t* leftOut) {
    // Place the cells: left to right, a new row when the next would pass
    // the sheet's width; none that would make the sheet too large.
    std::vector<QPoint> places;
    int x = Margin, y = Margin, rowHeight = 0, width = 0;
    for (const TDrawnImage& image : images) {
        const Cell cell = CellOf(image);
        // Trial values, committed only once the cell is known to fit, so a rejected cell leaves
        // the sheet's measures untouched.
        int nextX = x, nextY = y, nextRow = rowHeight;
        // The first cell of a row is not moved on, even when it is too wide: a 1024-pixel image
        // needs 2060 and would fit no row.
        if (nextX > Margin && nextX + cell.Width() > SheetWidth - Margin) {
            nextX = Margin;
            nextY += rowHeight + 2 * Gap;
            nextRow = 0;
        }
        nextRow = std::max(nextRow, cell.Height());
        const std::int64_t sheetWidth = std::max({width, nextX + cell.Width(), SheetWidth}) + Margin;
        // Counts the full sheet width and the closing line even if neither is needed, so the real
        // sheet cannot exceed the limit. Stopping at the first cell that does not fit, rather than
        // skipping it, keeps places[i] in step with images[i].
        if (sheetWidth * (nextY + nextRow + Margin + LabelHeight) > MaxSheetPixels) break;
        x = nextX, y = nextY, rowHeight = nextRow;
        places.emplace_back(x, y);
        width = std::max(width, x + cell.Width());
        x += cell.Width() + 2 * Gap;
    }
    const std::size_t drawnCount = places.size();
    if (leftOut) *leftOut = images.size() - drawnCount;
    const int height = y + rowHeight + Margin + (drawnCount < images.size() ? LabelHeight : 0);
    // The minimums give an empty list a valid sheet of 200 x 40.
    QImage sheet(std::max(width + Margin, 200), std::max(height, 40), QImage::Format_RGB32);
    sheet.fill(QColor(240, 240, 240));
    QPainter painter(&sheet);
    painter.setPen(Qt::black);
    if (drawnCount < images.size())
        painter.drawText(Margin, height - Margin - 4,
                         QString("... and %1 more images, not drawn: a sheet holds at most %2 million pixels")
                             .arg(images.size() - drawnCount)
                             .arg(MaxSheetPixels >> 20));
    for (std::size_t i = 0; i < drawnCount; ++i) {
        const TDrawnImage& image = images[i];
        const Cell cell = CellOf(image);
        // An image without a label is named by its index, such as "#3".
        QString label = QString::fromStdString(i < labels.size() ? labels[i] : "#" + std::to_string(i));
        if (cell.zoom != 1) label += QString("  (%1x)").arg(cell.zoom);
        painter.drawText(places[i].x(), places[i].y() + 11, label);
        for (int b = 0; b < BackgroundCount; ++b) {
            const QImage drawn = Drawn(image, Backgrounds[b]);
            // With two columns, background 3 lands in column 1, row 1.
            const int tx = places[i].x() + (b % cell.columns) * (cell.tileWidth + Gap);
            const int ty = places[i].y() + LabelHeight + (b / cell.columns) * (cell.tileHeight + Gap);
            // Fast transformation repeats pixels without smoothing, so the edges being inspected
            // are not blurred by the enlargement.
            painter.drawImage(tx, ty, cell.zoom == 1 ? drawn
                                                     : drawn.scaled(drawn.size() * cell.zoom, Qt::IgnoreAspectRatio,
                                                                    Qt::FastTransformation));
        }
    }
    // Painting has to be finished before the sheet is encoded.
    painter.end();

    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // The format is passed explicitly because a buffer has no file name to derive it from.
    if (!sheet.save(&buffer, format.toLatin1().constData())) throw std::runtime_error("Cannot draw the proof sheet");
    return bytes;
}

}  // namespace pixvane
