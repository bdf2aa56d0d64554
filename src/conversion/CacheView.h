// Pixels are read and written through cache views of one's own: copies of
// one picture share its pixels, and a picture's own access (GetVirtualPixels
// and the like) is shared by every thread that is not one of the library's.
#pragma once

#include <magick/MagickCore.h>

#include <memory>

namespace pixvane {

struct TCacheViewDeleter {
    void operator()(CacheView* view) const {
        if (view) DestroyCacheView(view);
    }
};
using TCacheView = std::unique_ptr<CacheView, TCacheViewDeleter>;

}  // namespace pixvane
