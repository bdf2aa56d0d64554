#include "PreparedRows.h"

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
    if (!header || !change(header.get())) return nullptr;
    GiveSizeOf(header.get(), picture);
    return header;
}

}  // namespace pixvane
