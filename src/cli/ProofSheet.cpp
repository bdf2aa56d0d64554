/*
 * Draws a set of icon images on one PNG sheet, a row for each: its label, the image over four
 * backgrounds at its own size, then over the same four enlarged. WriteProofSheet first works out
 * the sheet's size with the same steps by which it later moves x and y, so the two must change
 * together. Drawn mixes image and background itself, and the painter only places opaque pictures.
 */
#include "ProofSheet.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>

#include <algorithm>

#include "common/Files.h"

namespace pixvane {

namespace {

constexpr int Margin = 8;
constexpr int Gap = 12;
constexpr int LabelHeight = 16;
constexpr int Zoom = 4;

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

QImage Drawn(const TDrawnImage& image, const Background& background) {
    QImage out(image.width, image.height, QImage::Format_RGB32);
    for (int y = 0; y < image.height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < image.width; ++x) {
            // Squares of 4 by 4 pixels: at (5, 2) the sum 1 + 0 is odd and gives b.
            const Rgb screen = ((x / 4 + y / 4) % 2) ? background.b : background.a;
            const Rgb p = image.Over(x, y, screen);
            line[x] = qRgb(p[0], p[1], p[2]);
        }
    }
    return out;
}

QString Label(std::size_t index, const TDrawnImage& image) {
    return QString("#%1  %2x%3  %4-bit %5").arg(index).arg(image.width).arg(image.height).arg(image.bits)
        .arg(image.png ? "PNG" : "bitmap");
}

}  // namespace

void WriteProofSheet(const std::string& file, const std::vector<TDrawnImage>& images) {
    int widest = 64, labelWidth = 180;
    for (const auto& image : images) widest = std::max(widest, image.width);
    const int natural = widest + Gap, zoomed = Zoom * widest + Gap;
    // Both 4s count the entries of Backgrounds; with a fifth, the last columns would fall off the
    // sheet. Images up to 64 wide give 8 + 180 + 4 · 76 + 4 · 268 + 8 = 1572.
    const int width = Margin + labelWidth + 4 * natural + 4 * zoomed + Margin;
    int height = Margin + LabelHeight;
    for (const auto& image : images) height += std::max(Zoom * image.height, LabelHeight) + Gap;
    height += Margin;

    QImage sheet(width, height, QImage::Format_RGB32);
    sheet.fill(QColor(240, 240, 240));
    QPainter painter(&sheet);
    painter.setPen(Qt::black);
    int x = Margin + labelWidth;
    for (const auto& background : Backgrounds) {
        painter.drawText(x, Margin + 11, QString(background.name) + " 1x");
        x += natural;
    }
    for (const auto& background : Backgrounds) {
        painter.drawText(x, Margin + 11, QString(background.name) + " 4x");
        x += zoomed;
    }
    int y = Margin + LabelHeight;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const TDrawnImage& image = images[i];
        painter.drawText(Margin, y + 11, Label(i, image));
        x = Margin + labelWidth;
        for (const auto& background : Backgrounds) {
            painter.drawImage(x, y, Drawn(image, background));
            x += natural;
        }
        for (const auto& background : Backgrounds) {
            const QImage drawn = Drawn(image, background);
            // FastTransformation repeats pixels without smoothing, so each one shows as a sharp
            // block of 4 by 4.
            painter.drawImage(x, y, drawn.scaled(drawn.size() * Zoom, Qt::IgnoreAspectRatio, Qt::FastTransformation));
            x += zoomed;
        }
        y += std::max(Zoom * image.height, LabelHeight) + Gap;
    }
    painter.end();

    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // The PNG is encoded in memory first, so a failure here throws before the target file is
    // touched.
    if (!sheet.save(&buffer, "PNG")) throw std::runtime_error("Cannot draw the proof sheet");
    WriteFileAtomically(file, [&bytes](TStream& stream) { stream.WriteBuffer(bytes.constData(), std::size_t(bytes.size())); });
}

}  // namespace pixvane
