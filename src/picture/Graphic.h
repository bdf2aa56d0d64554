// A decoded picture of one kind (PNG, bitmap, icon, metafile). A graphic is
// immutable once made: it keeps the bytes of the file that it was read from,
// which is what saving writes ("its own format"), and the pixels to show.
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
    int Width() const { return display_.width; }
    int Height() const { return display_.height; }
    // What a view shows; empty for kinds that are kept but not drawn.
    const RgbaImage& Display() const { return display_; }

protected:
    explicit TGraphic(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    std::vector<std::uint8_t> bytes_;
    RgbaImage display_;
};

// Kinds that the program carries (copies, saves) without drawing them.
class TOpaqueGraphic : public TGraphic {
public:
    TOpaqueGraphic(GraphicKind kind, std::vector<std::uint8_t> bytes) : TGraphic(std::move(bytes)), kind_(kind) {}
    GraphicKind Kind() const override { return kind_; }

private:
    GraphicKind kind_;
};

}  // namespace pixvane
