#include "mainwindow/Controls.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>
#include <QPainter>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace pixvane {

namespace {

// The picture averaged over blocks of k x k pixels (the last ones of a row
// or column over what there is), weighted by alpha as Qt's smooth scaling
// weighs them.
QImage AveragedOverBlocks(const RgbaImage& rgba, int k) {
    const int width = (rgba.width + k - 1) / k, height = (rgba.height + k - 1) / k;
    QImage out(width, height, QImage::Format_RGBA8888_Premultiplied);
    std::vector<std::uint64_t> sums(std::size_t(width) * 4);
    for (int by = 0; by < height; ++by) {
        std::fill(sums.begin(), sums.end(), 0);
        const int y1 = std::min(rgba.height, (by + 1) * k);
        for (int y = by * k; y < y1; ++y) {
            const std::uint8_t* p = rgba.pixels.data() + std::size_t(y) * rgba.width * 4;
            for (int bx = 0; bx < width; ++bx) {
                std::uint64_t* s = &sums[std::size_t(bx) * 4];
                for (int x = bx * k, x1 = std::min(rgba.width, x + k); x < x1; ++x, p += 4) {
                    const unsigned a = p[3];
                    s[0] += p[0] * a;
                    s[1] += p[1] * a;
                    s[2] += p[2] * a;
                    s[3] += a;
                }
            }
        }
        uchar* q = out.scanLine(by);
        for (int bx = 0; bx < width; ++bx, q += 4) {
            const std::uint64_t n = std::uint64_t(y1 - by * k) * (std::min(rgba.width, (bx + 1) * k) - bx * k);
            const std::uint64_t* s = &sums[std::size_t(bx) * 4];
            for (int c = 0; c < 3; ++c) q[c] = uchar((s[c] + 255 * n / 2) / (255 * n));
            q[3] = uchar((s[3] + n / 2) / n);
        }
    }
    return out;
}

}  // namespace

QImage ToQImage(const TPicture& picture, QSize size) {
    if (picture.Empty()) return {};
    const RgbaImage rgba = picture.Graphic()->Display();
    if (rgba.pixels.empty()) return {};
    const QImage image(rgba.pixels.data(), rgba.width, rgba.height, rgba.width * 4, QImage::Format_RGBA8888);
    if (size.isEmpty() || size == image.size()) return image.copy();
    // A picture many times the size it is shown at is first averaged over
    // blocks, still at least twice that size: Qt's smooth scaling would
    // otherwise take a converted copy of the whole picture (hundreds of
    // megabytes for the largest) and work through every pixel of it.
    const int k = std::min(rgba.width / std::max(size.width(), 1), rgba.height / std::max(size.height(), 1)) / 2;
    if (k >= 2) return AveragedOverBlocks(rgba, k).scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

TImage::TImage(QWidget* parent, const QString& name, const QRect& bounds, Layout layout, int tag)
    : QWidget(parent), layout_(layout), tag_(tag) {
    setObjectName(name);
    setGeometry(bounds);
    setCursor(Qt::PointingHandCursor);
}

void TImage::SetPicture(const TPicture& picture) {
    picture_.Assign(picture);
    const TGraphic* graphic = picture_.Graphic();
    pictureSize_ = graphic ? QSize(graphic->Width(), graphic->Height()) : QSize();  // empty for undrawn kinds
    // A large picture is shown reduced: reduce it once, not at every paint,
    // and to the device's pixels, so that a high-resolution screen shows it
    // sharp rather than doubled.
    QSize size = PictureRect().size();
    const qreal ratio = devicePixelRatioF();
    if (layout_ == Layout::Centred && ratio > 1 && size != pictureSize_)
        size = (QSizeF(size) * ratio).toSize().boundedTo(pictureSize_);
    shown_ = ToQImage(picture_, size);
    if (!shown_.isNull() && size != PictureRect().size())
        shown_.setDevicePixelRatio(qreal(size.width()) / PictureRect().width());
    // A picture shown at its own size on a screen of whole multiples: each
    // pixel drawn as a square of device pixels, not smoothed.
    const int whole = int(ratio);
    if (!shown_.isNull() && whole >= 2 && ratio == whole && size == pictureSize_) {
        shown_ = shown_.scaled(size * whole, Qt::IgnoreAspectRatio, Qt::FastTransformation);
        shown_.setDevicePixelRatio(whole);
    }
    update();
}

void TImage::LoadPicture(const std::string& fileName) {
    TPicture loaded;
    loaded.LoadFromFile(fileName);
    SetPicture(loaded);
}

QRect TImage::PictureRect() const {
    if (pictureSize_.isEmpty()) return {};
    if (layout_ == Layout::Natural) return {0, 0, pictureSize_.width(), pictureSize_.height()};
    QSize size = pictureSize_;
    if (size.width() > width() || size.height() > height()) {
        // Scale down to fit, keeping the aspect ratio; the reduced side is
        // truncated to whole pixels.
        const qint64 w = size.width(), h = size.height();
        if (w * height() > h * width())
            size = QSize(width(), static_cast<int>(h * width() / w));
        else
            size = QSize(static_cast<int>(w * height() / h), height());
        size = size.expandedTo(QSize(1, 1));
    }
    return {(width() - size.width()) / 2, (height() - size.height()) / 2, size.width(), size.height()};
}

void TImage::paintEvent(QPaintEvent*) {
    if (shown_.isNull()) return;
    QPainter painter(this);
    painter.drawImage(PictureRect().topLeft(), shown_);
}

TImage* TImage::DropTargetAt(const QPoint& localPosition) const {
    QWidget* top = window();
    QWidget* hit = top->childAt(mapTo(top, localPosition));
    auto* target = qobject_cast<TImage*>(hit);
    return target && target->OnDragDrop && target->isVisible() ? target : nullptr;
}

void TImage::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !OnDragDrop) return QWidget::mousePressEvent(event);
    dragging_ = true;
    QApplication::setOverrideCursor(Qt::DragMoveCursor);
}

void TImage::mouseMoveEvent(QMouseEvent* event) {
    if (!dragging_) return QWidget::mouseMoveEvent(event);
    TImage* target = DropTargetAt(event->position().toPoint());
    const bool accepted = target && target->OnDragOver && target->OnDragOver(this);
    QApplication::changeOverrideCursor(accepted ? Qt::DragMoveCursor : Qt::ForbiddenCursor);
}

void TImage::mouseReleaseEvent(QMouseEvent* event) {
    if (!dragging_ || event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    dragging_ = false;
    QApplication::restoreOverrideCursor();
    TImage* target = DropTargetAt(event->position().toPoint());
    if (target && target->OnDragOver && target->OnDragOver(this)) target->OnDragDrop(this);
}

namespace {

// The first local file of a URL list, or "".
std::string FirstLocalFile(const QMimeData* data) {
    if (!data || !data->hasUrls()) return "";
    for (const QUrl& url : data->urls())
        if (url.isLocalFile()) return url.toLocalFile().toStdString();
    return "";
}

}  // namespace

void TImage::AcceptFiles(std::function<void(const std::string& file)> handler) {
    onFileDrop_ = std::move(handler);
    setAcceptDrops(static_cast<bool>(onFileDrop_));
}

void TImage::dragEnterEvent(QDragEnterEvent* event) {
    if (onFileDrop_ && !FirstLocalFile(event->mimeData()).empty()) event->acceptProposedAction();
}

void TImage::dragMoveEvent(QDragMoveEvent* event) {
    if (onFileDrop_ && !FirstLocalFile(event->mimeData()).empty()) event->acceptProposedAction();
}

void TImage::dropEvent(QDropEvent* event) {
    const std::string file = FirstLocalFile(event->mimeData());
    if (!onFileDrop_ || file.empty()) return;
    event->acceptProposedAction();
    onFileDrop_(file);
}

TShape::TShape(QWidget* parent, const QString& name, const QRect& bounds) : QWidget(parent) {
    setObjectName(name);
    setGeometry(bounds);
}

void TShape::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    painter.setPen(Qt::black);
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

namespace {

// Draws the frame that shows the keyboard's focus on a small control.
void DrawFocusFrame(QWidget* widget) {
    QPainter painter(widget);
    painter.setPen(QPen(widget->palette().color(QPalette::Highlight), 1));
    painter.drawRect(widget->rect().adjusted(0, 0, -1, -1));
}

}  // namespace

TLinkLabel::TLinkLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setFocusPolicy(Qt::TabFocus);
}

void TLinkLabel::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        emit clicked();
        return;
    default:
        QLabel::keyPressEvent(event);
    }
}

void TLinkLabel::paintEvent(QPaintEvent* event) {
    QLabel::paintEvent(event);
    if (hasFocus()) DrawFocusFrame(this);
}

void TSlotCheckBox::paintEvent(QPaintEvent* event) {
    QCheckBox::paintEvent(event);
    // Only focus that the keyboard moved: a click shows where it went.
    if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange)) DrawFocusFrame(this);
}


void TLinkLabel::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
    QLabel::mouseReleaseEvent(event);
}

}  // namespace pixvane
