// A proof sheet of an icon file: every image drawn as Windows draws it over
// white, black, a mid grey and a checkerboard, labelled, so that halos and
// black squares around soft edges show. Small images (64 pixels and less)
// are shown at 4x, larger ones at their own size; the images flow into rows
// about 2000 pixels wide.
#pragma once

#include <QByteArray>
#include <QString>

#include <string>
#include <vector>

#include "formats/IconDraw.h"

namespace pixvane {

// The image format a sheet named `file` is written in, by its extension
// ("png" for "-", standard output); throws for a name that says none Qt
// writes.
QString ProofSheetFormat(const std::string& file);

// The encoded sheet, with labels[i] above image i. A sheet holds at most
// 16 million pixels: the images that do not fit are left out, counted in
// `leftOut` and on the sheet's last line.
QByteArray DrawProofSheet(const std::vector<TDrawnImage>& images, const std::vector<std::string>& labels,
                          const QString& format, std::size_t* leftOut = nullptr);

}  // namespace pixvane
