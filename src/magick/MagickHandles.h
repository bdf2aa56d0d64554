// Owners of the library's C handles, so that every path out of a function
// (a failure included) gives each back once.
//
// Pixels are read and written through cache views of one's own: copies of
// one picture share its pixels, and a picture's own access (GetVirtualPixels
// and the like) is shared by every thread that is not one of the library's.
#pragma once

#include "magick/MagickApi.h"

#include <memory>
#include <string>

namespace pixvane {

struct TMagickDeleter {
    void operator()(CacheView* view) const { DestroyCacheView(view); }
    void operator()(Image* image) const { DestroyImage(image); }
    void operator()(ImageInfo* info) const { DestroyImageInfo(info); }
    void operator()(ExceptionInfo* exception) const { DestroyExceptionInfo(exception); }
};

using TCacheView = std::unique_ptr<CacheView, TMagickDeleter>;
using TImageRef = std::unique_ptr<Image, TMagickDeleter>;
using TImageInfoRef = std::unique_ptr<ImageInfo, TMagickDeleter>;

// A list of pictures, as a reader returns it: every frame goes with it.
struct TImageListDeleter {
    void operator()(Image* images) const { DestroyImageList(images); }
};
using TImageListRef = std::unique_ptr<Image, TImageListDeleter>;

class TException {
public:
    TException() : exception_(AcquireExceptionInfo()) {}
    ExceptionInfo* get() const { return exception_.get(); }
    ExceptionInfo* operator->() const { return exception_.get(); }

private:
    std::unique_ptr<ExceptionInfo, TMagickDeleter> exception_;
};

// The picture kept in the library's registry under `name` (a copy sharing
// its pixels), or null.
inline TImageRef RegisteredImage(const std::string& name, const TException& exception) {
    return TImageRef(static_cast<Image*>(GetImageRegistry(ImageRegistryType, name.c_str(), exception.get())));
}

}  // namespace pixvane
