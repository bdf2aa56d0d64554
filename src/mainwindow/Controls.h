// The window's own kinds of control: image views that drag and drop their
// pictures, the grid's drawn rectangles and the web-site link.
#pragma once

#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QWidget>
#include <functional>

#include "picture/Picture.h"

namespace pixvane {

class TImage : public QWidget {
    Q_OBJECT
public:
    // Centred shows a picture centred, scaled down proportionally when it is
    // larger than the view; Natural shows it at its size from the top left.
    enum class Layout { Centred, Natural };

    TImage(QWidget* parent, const QString& name, const QRect& bounds, Layout layout, int tag = 0);

    const TPicture& Picture() const { return picture_; }
    void SetPicture(const TPicture& picture);
    // Replaces the picture only when the whole file was read.
    void LoadPicture(const std::string& fileName);
    int Tag() const { return tag_; }
    // Where the picture is drawn, in the view's coordinates.
    QRect PictureRect() const;
    // The picture as drawn: reduced to the device pixels of PictureRect.
    const QImage& Shown() const { return shown_; }

    // Drag-and-drop inside the window. A view with a drop handler takes part:
    // a press on it starts a drag at once, and the release drops the view
    // onto whichever taking part view is under the mouse, itself included.
    std::function<bool(TImage* source)> OnDragOver;
    std::function<void(TImage* source)> OnDragDrop;
    // Files dragged from outside the window (a file manager's URL list):
    // a view given a handler takes them, the first local file of a drop.
    void AcceptFiles(std::function<void(const std::string& file)> handler);

protected:
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    TImage* DropTargetAt(const QPoint& localPosition) const;
    std::function<void(const std::string& file)> onFileDrop_;

    TPicture picture_;
    QImage shown_;  // what is drawn, at the size it is drawn
    QSize pictureSize_;
    Layout layout_;
    int tag_;
    bool dragging_ = false;
};

// A rectangle with a white fill and a one-pixel black outline.
class TShape : public QWidget {
    Q_OBJECT
public:
    TShape(QWidget* parent, const QString& name, const QRect& bounds);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A link: a click, or Space or Return while it has the focus (Tab reaches
// it), emits clicked(); the focus shows as a frame.
class TLinkLabel : public QLabel {
    Q_OBJECT
public:
    TLinkLabel(const QString& text, QWidget* parent);
signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

// A check box that shows a frame while the keyboard's focus is on it: the
// grid's have no caption, around which styles draw theirs.
class TSlotCheckBox : public QCheckBox {
    Q_OBJECT
public:
    explicit TSlotCheckBox(QWidget* parent) : QCheckBox(parent) {}
    TSlotCheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent) {}

protected:
    void paintEvent(QPaintEvent* event) override;
};


// The picture's pixels, reduced to size when that is given.
QImage ToQImage(const TPicture& picture, QSize size = {});

}  // namespace pixvane
