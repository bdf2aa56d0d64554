#include "native/PreparedRows.h"

#include "core/Progress.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace pixvane {

TPictureRows::TPictureRows(TImageRef picture, TImageRef attributes, bool rowByRow)
    : picture_(std::move(picture)),
      attributes_(std::move(attributes)),
      view_(AcquireVirtualCacheView(picture_.get(), exception_.get())),
      rowByRow_(rowByRow) {}

const PixelPacket* TPictureRows::Row(ssize_t y) {
    return GetCacheViewVirtualPixels(view_.get(), 0, y, picture_->columns, 1, exception_.get());
}

const PixelPacket* TPictureRows::Whole() {
    return rowByRow_ ? nullptr : PixelsInMemory(picture_.get(), view_.get(), exception_.get());
}

const PixelPacket* PixelsInMemory(const Image* picture, CacheView* view, ExceptionInfo* exception) {
    const CacheType cache = GetImagePixelCacheType(picture);
    if (cache != MemoryCache && cache != MapCache) return nullptr;
    return GetCacheViewVirtualPixels(view, 0, 0, picture->columns, picture->rows, exception);
}

std::unique_ptr<TPreparedRows> RowsOfPicture(const std::string& from, bool rowByRow) {
    const TException exception;
    TImageRef picture = RegisteredImage(from, exception);
    if (!picture) return nullptr;
    return std::make_unique<TPictureRows>(std::move(picture), nullptr, rowByRow);
}

TOpenRows ReadersOf(std::shared_ptr<const Image> picture, std::shared_ptr<const Image> attributes,
                    std::function<std::unique_ptr<TPreparedRows>(TImageRef, TImageRef)> make) {
    auto opening = std::make_shared<std::mutex>();
    return [picture, attributes, make, opening]() -> std::unique_ptr<TPreparedRows> {
        const std::lock_guard lock(*opening);
        const TException exception;
        TImageRef ownPicture(CloneImage(picture.get(), 0, 0, MagickTrue, exception.get()));
        TImageRef ownAttributes(CloneImage(attributes.get(), 0, 0, MagickTrue, exception.get()));
        if (!ownPicture || !ownAttributes) return nullptr;
        return make(std::move(ownPicture), std::move(ownAttributes));
    };
}

TImageRef OnePixelCopy(const Image* picture, ExceptionInfo* exception) {
    TImageRef header(CloneImage(picture, 1, 1, MagickTrue, exception));
    if (!header) return nullptr;
    // The copy at one pixel scaled these down; the picture's own are wanted.
    header->page = picture->page;
    header->tile_offset = picture->tile_offset;
    return header;
}

TImageRef AtSizeOf(const Image* header, const Image* picture, ExceptionInfo* exception) {
    // The library's copy at the picture's size makes a pixel cache of that
    // size, which costs as much memory as a prepared copy would (59 MB more
    // at the peak of a 12-megapixel photograph's icon): the settled
    // one-pixel copy is told the picture's size instead. Its pixel cache is
    // never read after this, by anyone.
    TImageRef sized(CloneImage(header, 0, 0, MagickTrue, exception));
    if (!sized) return nullptr;
    sized->columns = picture->columns;
    sized->rows = picture->rows;
    return sized;
}

bool RegisterRows(TPreparedRows& rows, const std::string& name) {
    const TException exception;
    const TImageRef image(CloneImage(rows.Attributes(), rows.Columns(), rows.Rows(), MagickTrue, exception.get()));
    if (!image || SetImageStorageClass(image.get(), DirectClass) == MagickFalse) return false;
    for (ssize_t y = 0; y < static_cast<ssize_t>(rows.Rows()); ++y) {
        ThrowIfCancelled();  // a stop asked for ends the pass
        const PixelPacket* p = rows.Row(y);
        PixelPacket* q = QueueAuthenticPixels(image.get(), 0, y, rows.Columns(), 1, exception.get());
        if (!p || !q) return false;
        std::copy(p, p + rows.Columns(), q);
        if (SyncAuthenticPixels(image.get(), exception.get()) == MagickFalse) return false;
    }
    return SetImageRegistry(ImageRegistryType, name.c_str(), image.get(), exception.get()) != MagickFalse;
}

}  // namespace pixvane
