// A full-size picture kept outside the library's pixel cache, for pictures
// too large for the library to hold a second copy of.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

#include <magick/MagickCore.h>

#include "conversion/MagickHandles.h"

namespace pixvane {

// The library's limits on its pixel cache hold the input picture, but not
// always a prepared copy of it beside it. A prepared picture of this kind
// keeps its attributes (class, colour table, alpha, type) in a one-pixel
// picture of the library and makes its rows on demand from the input or
// from a compact form of its own.
class TPreparedRows {
public:
    virtual ~TPreparedRows() = default;
    // The picture whose attributes the prepared one has (its own size aside).
    virtual const Image* Attributes() const = 0;
    virtual std::size_t Columns() const = 0;
    virtual std::size_t Rows() const = 0;
    // Row y, Columns() pixels; null where it cannot be read. Rows are read
    // from the top down; a row stays valid until the next call.
    virtual const PixelPacket* Row(ssize_t y) = 0;
};

// Opens a reader of a prepared picture kept apart, for one thread; null
// where the library fails.
using TOpenRows = std::function<std::unique_ptr<TPreparedRows>()>;

// A one-pixel copy of `picture` with its attributes and page (its pixel
// unset), and that copy given the size of `picture` once its attributes
// are settled, so that the library's copies of it at another size scale its
// page as they would scale the picture's. After that its pixel cache is
// never read again.
TImageRef OnePixelCopy(const Image* picture, ExceptionInfo* exception);
void GiveSizeOf(Image* header, const Image* picture);

// A one-pixel picture with the attributes of `picture`, changed by `change`
// (which sees the one pixel, for the library's functions that look at
// pixels), then given the size of `picture`, so that the library's copies of
// it at another size scale its page as they would scale the picture's. Its
// pixel cache is never read again. Null where the library fails.
TImageRef AttributesPicture(const Image* picture, const std::function<bool(Image*)>& change,
                            ExceptionInfo* exception);

// Registers under `name` a picture of the library holding every row of
// `rows` (for checks against the library); false where that fails.
bool RegisterRows(TPreparedRows& rows, const std::string& name);

}  // namespace pixvane
