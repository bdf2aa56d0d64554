// A decoded picture of one kind (PNG, bitmap, icon, metafile). A graphic is
// immutable once made: it keeps the bytes of the file that it was read from,
// which is what saving writes ("its own format"), and gives the pixels to
// show on demand, so that a large picture is not held twice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pixvane {

// Straight (not premultiplied) RGBA, 8 bits a sample, rows top-down.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

enum class GraphicKind { Png, Bitmap, Icon, Metafile };

class TGraphic {
public:
    virtual ~TGraphic() = default;
    virtual GraphicKind Kind() const = 0;

    const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
    int Width() const { return width_; }
    int Height() const { return height_; }
    // What a view shows; empty for kinds that are kept but not drawn. A
    // kind that decodes its whole file to prove it whole hands that decode
    // to the first call, and decodes anew for later ones.
    virtual RgbaImage Display() const = 0;
    // Drops the decode kept for the first Display, for a caller that will
    // not show the picture.
    virtual void DropDecoded() const {}

protected:
    explicit TGraphic(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    std::vector<std::uint8_t> bytes_;
    int width_ = 0;
    int height_ = 0;
};

// Kinds that the program carries (copies, saves) without drawing them.
class TOpaqueGraphic : public TGraphic {
public:
    TOpaqueGraphic(GraphicKind kind, std::vector<std::uint8_t> bytes) : TGraphic(std::move(bytes)), kind_(kind) {}
    GraphicKind Kind() const override { return kind_; }
    RgbaImage Display() const override { return {}; }

private:
    GraphicKind kind_;
};

}  // namespace pixvane
