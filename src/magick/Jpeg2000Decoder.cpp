/*
 * Decodes a JPEG 2000 image held in memory to RGBA through ImageMagick, and registers that
 * function with the icns code, which DrawIcnsToPng does before it loads a file.
 */
#include "magick/Jpeg2000Decoder.h"

#include "magick/MagickApi.h"

#include <stdexcept>

#include "magick/MagickHandles.h"
#include "magick/MagickLibrary.h"
#include "formats/Icns.h"

namespace pixvane {

namespace {

RgbaImage Decode(const std::vector<std::uint8_t>& bytes) {
    EnsureMagickLibrary();
    const TImageInfoRef info(AcquireImageInfo());
    const TException exception;
    // The decoder is named: these bytes are never offered to any other.
    const bool bare = bytes.size() >= 2 && bytes[0] == 0xff && bytes[1] == 0x4f;
    // Bytes starting FF 4F are a bare codestream (J2K); anything else, even under two bytes, is
    // tried as the boxed JP2 form.
    CopyMagickString(info->magick, bare ? "J2K" : "JP2", MaxTextExtent);
    CopyMagickString(info->filename, bare ? "J2K:" : "JP2:", MaxTextExtent);
    info->affirm = MagickTrue;
    // A warning alone still yields a picture; a throw here makes DrawIcnsToPng try its next image.
    const TImageListRef image(BlobToImage(info.get(), bytes.data(), bytes.size(), exception.get()));
    // The decoder's own words (OpenJP2's) say nothing to the user.
    if (!image || exception->severity >= ErrorException)
        throw std::runtime_error("its JPEG 2000 image is damaged and cannot be decoded");
    RgbaImage out;
    out.width = int(image->columns);
    out.height = int(image->rows);
    // One byte per channel, as CharPixel exports: 512x512 takes 1,048,576 bytes.
    out.pixels.resize(std::size_t(out.width) * out.height * 4);
    if (!ExportImagePixels(image.get(), 0, 0, image->columns, image->rows, "RGBA", CharPixel, out.pixels.data(),
                           exception.get()))
        throw std::runtime_error("its JPEG 2000 image is damaged and cannot be decoded");
    return out;
}

}  // namespace

void InstallJpeg2000Decoder() { SetJpeg2000Decoder(&Decode); }

}  // namespace pixvane
