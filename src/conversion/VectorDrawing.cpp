/*
 * Renders an SVG, read whole into memory, through librsvg onto a cairo surface, then converts the
 * surface's pixels for the PNG encoder. The pixel size is settled first, because it fixes both the
 * surface and the viewport the drawing is fitted into. A librsvg failure comes out as an exception
 * with the library's own text where it gave one.
 */
#include "VectorDrawing.h"

#include <cairo.h>
#include <gio/gio.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "picture/Picture.h"
#include "picture/PngImage.h"

namespace pixvane {

namespace {

constexpr double SmallestSide = 256;
// Bounds the memory: a square drawing at this side takes 8192 x 8192 x 4 bytes, 256 MiB, for the
// surface and as much again for the converted pixels.
constexpr double LargestSide = 8192;

struct Unref {
    void operator()(RsvgHandle* handle) const { g_object_unref(handle); }
};
using Handle = std::unique_ptr<RsvgHandle, Unref>;

// Takes over the GError: its message is copied before it is freed, so the caller must not use it
// again. A null error gets the fallback text.
std::runtime_error CannotDraw(const std::string& file, GError* error) {
    const std::string why = error && error->message ? error->message : "not a drawing librsvg can read";
    if (error) g_error_free(error);
    return std::runtime_error("Cannot draw \"" + file + "\": " + why);
}

// The drawing's own size in pixels; a drawing without one has its
// viewBox's proportions.
void OwnSize(RsvgHandle* handle, double& width, double& height) {
    // Percentage sizes have no pixel value here and fall through to the viewBox. Every path leaves
    // both sides positive, which the caller needs because it divides by the longer one.
    if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height) && width > 0 && height > 0) return;
    gboolean hasWidth = FALSE, hasHeight = FALSE, hasViewBox = FALSE;
    RsvgLength w{}, h{};
    RsvgRectangle box{};
    rsvg_handle_get_intrinsic_dimensions(handle, &hasWidth, &w, &hasHeight, &h, &hasViewBox, &box);
    if (hasViewBox && box.width > 0 && box.height > 0) {
        width = box.width;
        height = box.height;
    } else {
        width = height = SmallestSide;
    }
}

}  // namespace

bool IsSvgFile(const std::string& file) {
    std::string ext = std::filesystem::path(file).extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".svg" || ext == ".svgz";
}

void DrawSvgToPng(const std::string& svg, const std::string& png) {
    const std::vector<std::uint8_t> bytes = ReadWholeFile(svg);
    // The stream borrows the vector's memory without copying it, so the bytes must outlive the
    // stream.
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
    GError* error = nullptr;
    // No base file: nothing outside the drawing can be reached from it.
    Handle handle(rsvg_handle_new_from_stream_sync(stream, nullptr, RSVG_HANDLE_FLAGS_NONE, nullptr, &error));
    g_object_unref(stream);
    if (!handle) throw CannotDraw(svg, error);
    double width = 0, height = 0;
    OwnSize(handle.get(), width, height);
    // A 64 x 32 drawing gets scale 4 and becomes 256 x 128; one of 16384 x 4096 gets 0.5 and
    // becomes 8192 x 2048. The clamps below keep a very thin drawing, whose short side rounds to
    // 0, at one pixel.
    double scale = std::max(1.0, SmallestSide / std::max(width, height));
    scale = std::min(scale, LargestSide / std::max(width, height));
    const int columns = std::clamp(static_cast<int>(std::lround(width * scale)), 1, static_cast<int>(LargestSide));
    const int rows = std::clamp(static_cast<int>(std::lround(height * scale)), 1, static_cast<int>(LargestSide));

    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, columns, rows);
    cairo_t* cairo = cairo_create(surface);
    const RsvgRectangle viewport{0, 0, double(columns), double(rows)};
    const bool drawn = rsvg_handle_render_document(handle.get(), cairo, &viewport, &error);
    cairo_destroy(cairo);
    cairo_surface_flush(surface);
    if (!drawn || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        throw CannotDraw(svg, error);
    }
    // Cairo keeps premultiplied native-endian ARGB; PNG wants straight RGBA.
    PngPixels pixels{columns, rows, 6, 8, std::vector<std::uint8_t>(std::size_t(columns) * rows * 4), {}, {}};
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < rows; ++y) {
        // Rows are found by stride, since cairo may pad them beyond columns * 4 bytes.
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * stride);
        for (int x = 0; x < columns; ++x) {
            const std::uint32_t argb = row[x];
            const unsigned a = argb >> 24;
            std::uint8_t* out = &pixels.pixels[(std::size_t(y) * columns + x) * 4];
            for (int c = 0; c < 3; ++c) {
                const unsigned v = (argb >> (16 - 8 * c)) & 0xff;
                // Divides the alpha back out, rounding to nearest: v 64 at alpha 128 gives (16320
                // + 64) / 128 = 128. Alpha 0 holds no colour and would divide by zero, so it
                // becomes black.
                out[c] = static_cast<std::uint8_t>(a ? std::min(255u, (v * 255 + a / 2) / a) : 0);
            }
            out[3] = static_cast<std::uint8_t>(a);
        }
    }
    cairo_surface_destroy(surface);
    WriteWholeFile(png, EncodePng(pixels));
}

}  // namespace pixvane
