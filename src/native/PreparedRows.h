// A full-size picture kept outside the library's pixel cache, for pictures
// too large for the library to hold a second copy of.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "magick/MagickApi.h"

#include "magick/MagickHandles.h"

namespace pixvane {

// The library's limits on its pixel cache hold the input picture, but not
// always a prepared copy of it beside it. A prepared picture of this kind
// keeps its attributes (class, colour table, alpha, type) in a picture of
// the library whose pixels are never read, and makes its rows on demand
// from the input or from a compact form of its own.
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
    // Every row at once, where they are in memory already; else null.
    virtual const PixelPacket* Whole() { return nullptr; }
    // Whether every pixel's red, green and blue are one value.
    virtual bool Grey() const { return false; }
};

// The rows of a picture of the library, through a view of its own: pixels in
// memory are read in place (unless `rowByRow`), pixels on disk a row at a
// time, never all copied into memory at once. `attributes`, where given, are
// those the rows carry.
class TPictureRows final : public TPreparedRows {
public:
    explicit TPictureRows(TImageRef picture, TImageRef attributes = nullptr, bool rowByRow = false);
    const Image* Attributes() const override { return attributes_ ? attributes_.get() : picture_.get(); }
    std::size_t Columns() const override { return picture_->columns; }
    std::size_t Rows() const override { return picture_->rows; }
    const PixelPacket* Row(ssize_t y) override;
    const PixelPacket* Whole() override;
    const Image* Picture() const { return picture_.get(); }

private:
    const TException exception_;
    const TImageRef picture_;
    const TImageRef attributes_;
    const TCacheView view_;
    const bool rowByRow_;
};

// The rows of the registered picture `from` as they are; null where there
// is no such picture.
std::unique_ptr<TPreparedRows> RowsOfPicture(const std::string& from, bool rowByRow = false);

// Rows made from a picture's rows as they are read, carrying other
// attributes: what a kind of preparation kept apart has in common.
class TRowsMadeFrom : public TPreparedRows {
public:
    TRowsMadeFrom(TImageRef picture, TImageRef attributes)
        : input_(std::move(picture), std::move(attributes)), row_(input_.Columns()) {}
    const Image* Attributes() const override { return input_.Attributes(); }
    std::size_t Columns() const override { return input_.Columns(); }
    std::size_t Rows() const override { return input_.Rows(); }

protected:
    TPictureRows input_;
    std::vector<PixelPacket> row_;  // the row made
};

// Opens a reader of a prepared picture kept apart, for one thread; null
// where the library fails.
using TOpenRows = std::function<std::unique_ptr<TPreparedRows>()>;

// Opens readers made by `make` from copies of `picture` and `attributes`
// of their own: a picture's views and settings are not for two threads at
// once.
TOpenRows ReadersOf(std::shared_ptr<const Image> picture, std::shared_ptr<const Image> attributes,
                    std::function<std::unique_ptr<TPreparedRows>(TImageRef, TImageRef)> make);

// Every pixel of `picture` in place, through `view`, where the library keeps
// them in memory; else null (pixels on disk are read a part at a time).
const PixelPacket* PixelsInMemory(const Image* picture, CacheView* view, ExceptionInfo* exception);

// A one-pixel copy of `picture` with its attributes and page (its pixel
// unset), on which the library's steps settle the attributes cheaply; and,
// once they are settled, a copy of that which gives the size of `picture`
// (its one pixel never read again), so that the library's copies of it at
// another size scale its page as they would scale the picture's.
TImageRef OnePixelCopy(const Image* picture, ExceptionInfo* exception);
TImageRef AtSizeOf(const Image* header, const Image* picture, ExceptionInfo* exception);

// Registers under `name` a picture of the library holding every row of
// `rows` (for checks against the library); false where that fails.
bool RegisterRows(TPreparedRows& rows, const std::string& name);

}  // namespace pixvane
