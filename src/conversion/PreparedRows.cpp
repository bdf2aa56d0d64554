#include "PreparedRows.h"

namespace pixvane {

TImageRef AttributesPicture(const Image* picture, const std::function<bool(Image*)>& change,
                            ExceptionInfo* exception) {
    TImageRef header(CloneImage(picture, 1, 1, MagickTrue, exception));
    if (!header) return nullptr;
    // The copy at one pixel scaled these down; the picture's own are wanted.
    header->page = picture->page;
    header->tile_offset = picture->tile_offset;
    if (!change(header.get())) return nullptr;
    header->columns = picture->columns;
    header->rows = picture->rows;
    return header;
}

}  // namespace pixvane
