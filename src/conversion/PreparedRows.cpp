/*
 * Builds one-pixel pictures that carry another picture's attributes, and writes prepared rows out
 * as a full picture in the library's registry. AttributesPicture makes the small copy, lets the
 * caller change it, and only then gives it the full size.
 */
#include "PreparedRows.h"

#include <algorithm>

namespace pixvane {

TImageRef OnePixelCopy(const Image* picture, ExceptionInfo* exception) {
    TImageRef header(CloneImage(picture, 1, 1, MagickTrue, exception));
    if (!header) return nullptr;
    // The copy at one pixel scaled these down; the picture's own are wanted.
    header->page = picture->page;
    header->tile_offset = picture->tile_offset;
    return header;
}

void GiveSizeOf(Image* header, const Image* picture) {
    header->columns = picture->columns;
    header->rows = picture->rows;
}

TImageRef AttributesPicture(const Image* picture, const std::function<bool(Image*)>& change,
                            ExceptionInfo* exception) {
    TImageRef header = OnePixelCopy(picture, exception);
    // The change must come before the new size, while the picture's dimensions still agree with
    // its one-pixel cache.
    if (!header || !change(header.get())) return nullptr;
    GiveSizeOf(header.get(), picture);
    return header;
}

bool RegisterRows(TPreparedRows& rows, const std::string& name) {
    const TException exception;
    const TImageRef image(CloneImage(rows.Attributes(), rows.Columns(), rows.Rows(), MagickTrue, exception.get()));
    // Direct class makes the copied pixels hold the colours themselves, not indexes into a colour
    // table.
    if (!image || SetImageStorageClass(image.get(), DirectClass) == MagickFalse) return false;
    for (ssize_t y = 0; y < static_cast<ssize_t>(rows.Rows()); ++y) {
        const PixelPacket* p = rows.Row(y);
        // Queueing does not fetch old pixels, so the whole row must be filled before the sync.
        PixelPacket* q = QueueAuthenticPixels(image.get(), 0, y, rows.Columns(), 1, exception.get());
        if (!p || !q) return false;
        std::copy(p, p + rows.Columns(), q);
        if (SyncAuthenticPixels(image.get(), exception.get()) == MagickFalse) return false;
    }
    return SetImageRegistry(ImageRegistryType, name.c_str(), image.get(), exception.get()) != MagickFalse;
}

}  // namespace pixvane
