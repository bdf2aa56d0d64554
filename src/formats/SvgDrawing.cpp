#include "formats/SvgDrawing.h"

#if PIXVANE_HAS_RSVG
#include <cairo.h>
#include <gio/gio.h>
#include <librsvg/rsvg.h>
#endif

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "core/ShownNames.h"
#include "platform/Child.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "core/Stream.h"
#include "platform/FileStream.h"

#include "picture/Picture.h"
#include "picture/PngImage.h"

namespace pixvane {

namespace {

constexpr double SmallestSide = 256;
// Large enough for every size an icon is cut to; a larger drawing only
// costs time and memory.
constexpr double LargestSide = 1024;
// A drawing's budget: seconds of processor time, then of waiting, and
// memory beyond what the program holds already.
constexpr int DrawingSeconds = 10;
constexpr int DrawingWallSeconds = 30;
constexpr std::uint64_t DrawingBytes = 768u << 20;
// A drawing file read at most (compressed ones inflated).
constexpr std::size_t MaxSvgBytes = 64u << 20;

// The drawing's text: the file, inflated when it is gzip-compressed (SVGZ);
// at most `limit` bytes of it.
std::string SvgText(const std::vector<std::uint8_t>& bytes, std::size_t limit) {
    if (bytes.size() < 2 || bytes[0] != 0x1f || bytes[1] != 0x8b)
        return std::string(bytes.begin(), bytes.begin() + std::ptrdiff_t(std::min(bytes.size(), limit)));
    std::string text;
    z_stream zs{};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return text;
    zs.next_in = const_cast<Bytef*>(bytes.data());
    zs.avail_in = static_cast<uInt>(bytes.size());
    char buffer[65536];
    int status = Z_OK;
    while (status == Z_OK && text.size() < limit) {
        zs.next_out = reinterpret_cast<Bytef*>(buffer);
        zs.avail_out = sizeof buffer;
        status = inflate(&zs, Z_NO_FLUSH);
        text.append(buffer, sizeof buffer - zs.avail_out);
        if (zs.avail_out == sizeof buffer) break;
    }
    inflateEnd(&zs);
    if (text.size() > limit) text.resize(limit);
    return text;
}

// Whether the drawing names anything outside itself: a link that is not to
// a part of it ("#...") nor data held in it ("data:...").
bool RefersOutside(const std::string& text) {
    auto outside = [](const std::string& value) {
        std::size_t i = 0;
        while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
        const std::string v = value.substr(i);
        return !v.empty() && v[0] != '#' && v.rfind("data:", 0) != 0;
    };
    for (const char* key : {"href=\"", "href='"}) {
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
            const std::size_t start = at + std::strlen(key);
            const std::size_t end = text.find(key[std::strlen(key) - 1], start);
            if (end != std::string::npos && outside(text.substr(start, end - start))) return true;
        }
    }
    for (auto at = text.find("url("); at != std::string::npos; at = text.find("url(", at + 1)) {
        std::string value = text.substr(at + 4, text.find(')', at) == std::string::npos ? 0 : text.find(')', at) - at - 4);
        value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
        value.erase(std::remove(value.begin(), value.end(), '\''), value.end());
        if (outside(value)) return true;
    }
    return text.find("@import") != std::string::npos;
}

#if PIXVANE_HAS_RSVG
// librsvg, with cairo and GLib under it, is loaded when a drawing is first
// drawn: a run that draws none starts without its many libraries.
#define PIXVANE_SVG_FUNCTIONS(F)                                                                                   \
    F(g_memory_input_stream_new_from_data) F(g_object_unref) F(g_error_free) F(rsvg_handle_new_from_stream_sync)   \
    F(rsvg_handle_get_intrinsic_size_in_pixels) F(rsvg_handle_get_intrinsic_dimensions)                            \
    F(rsvg_handle_render_document) F(cairo_image_surface_create) F(cairo_create) F(cairo_destroy)                  \
    F(cairo_surface_flush) F(cairo_surface_status) F(cairo_surface_destroy) F(cairo_image_surface_get_data)        \
    F(cairo_image_surface_get_stride)

struct TSvgLibrary {
#define PIXVANE_SVG_POINTER(name) decltype(&::name) name = nullptr;
    PIXVANE_SVG_FUNCTIONS(PIXVANE_SVG_POINTER)
#undef PIXVANE_SVG_POINTER
};

// Throws naming what is missing; a later drawing tries again.
const TSvgLibrary& Svg() {
    static const TSvgLibrary library = [] {
        std::string error;
        void* handle = LoadSharedLibrary("librsvg-2.so.2", error);
        if (!handle) throw std::runtime_error("librsvg cannot be loaded: " + error);
        TSvgLibrary found;
#define PIXVANE_SVG_FIND(name)                                                                  \
    found.name = reinterpret_cast<decltype(found.name)>(SharedLibrarySymbol(handle, #name));   \
    if (!found.name) throw std::runtime_error("librsvg cannot be loaded: " #name " is missing");
        PIXVANE_SVG_FUNCTIONS(PIXVANE_SVG_FIND)
#undef PIXVANE_SVG_FIND
        return found;
    }();
    return library;
}

struct Unref {
    void operator()(RsvgHandle* handle) const { Svg().g_object_unref(handle); }
};
using Handle = std::unique_ptr<RsvgHandle, Unref>;

std::runtime_error CannotDraw(const std::string& file, GError* error) {
    const std::string why = error && error->message ? error->message : "not a drawing librsvg can read";
    if (error) Svg().g_error_free(error);
    return std::runtime_error("Cannot draw \"" + ShownName(file) + "\": " + why);
}

// The drawing's own size in pixels; a drawing without one has its
// viewBox's proportions.
void OwnSize(RsvgHandle* handle, double& width, double& height) {
    if (Svg().rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height) && width > 0 && height > 0) return;
    gboolean hasWidth = FALSE, hasHeight = FALSE, hasViewBox = FALSE;
    RsvgLength w{}, h{};
    RsvgRectangle box{};
    Svg().rsvg_handle_get_intrinsic_dimensions(handle, &hasWidth, &w, &hasHeight, &h, &hasViewBox, &box);
    if (hasViewBox && box.width > 0 && box.height > 0) {
        width = box.width;
        height = box.height;
    } else {
        width = height = SmallestSide;
    }
}

#endif

}  // namespace

bool IsSvgFile(const std::string& file) {
    // The start of the text: markup whose first element is <svg>, after an
    // XML declaration, comments or a document type.
    const std::string text = SvgText(FileHead(file, 1 << 16), 1 << 16);
    std::size_t i = text.rfind("\xef\xbb\xbf", 0) == 0 ? 3 : 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i >= text.size() || text[i] != '<') return false;
    for (std::size_t at = i; (at = text.find('<', at)) != std::string::npos; ++at) {
        if (text.compare(at, 4, "<svg") == 0) return true;
        if (text.compare(at, 2, "<?") != 0 && text.compare(at, 2, "<!") != 0) return false;  // another element first
        if (text.compare(at, 4, "<!--") == 0) {
            at = text.find("-->", at);
            if (at == std::string::npos) return false;
        }
    }
    return false;
}

#if PIXVANE_HAS_RSVG
namespace {

// Draws in this process; the caller bounds it.
void DrawHere(const std::string& svg, const std::vector<std::uint8_t>& bytes, const std::string& png, int longerSide) {
    const TSvgLibrary& svgLibrary = Svg();
    GInputStream* stream = svgLibrary.g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
    GError* error = nullptr;
    // No base file: nothing outside the drawing can be reached from it.
    Handle handle(svgLibrary.rsvg_handle_new_from_stream_sync(stream, nullptr, RSVG_HANDLE_FLAGS_NONE, nullptr, &error));
    svgLibrary.g_object_unref(stream);
    if (!handle) throw CannotDraw(svg, error);
    double width = 0, height = 0;
    OwnSize(handle.get(), width, height);
    double scale = std::max(1.0, SmallestSide / std::max(width, height));
    scale = std::min(scale, LargestSide / std::max(width, height));
    const double largest = longerSide > 0 ? longerSide : LargestSide;
    if (longerSide > 0) scale = longerSide / std::max(width, height);
    const int columns = std::clamp(static_cast<int>(std::lround(width * scale)), 1, static_cast<int>(largest));
    const int rows = std::clamp(static_cast<int>(std::lround(height * scale)), 1, static_cast<int>(largest));

    cairo_surface_t* surface = svgLibrary.cairo_image_surface_create(CAIRO_FORMAT_ARGB32, columns, rows);
    cairo_t* cairo = svgLibrary.cairo_create(surface);
    const RsvgRectangle viewport{0, 0, double(columns), double(rows)};
    const bool drawn = svgLibrary.rsvg_handle_render_document(handle.get(), cairo, &viewport, &error);
    svgLibrary.cairo_destroy(cairo);
    svgLibrary.cairo_surface_flush(surface);
    if (!drawn || svgLibrary.cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        svgLibrary.cairo_surface_destroy(surface);
        throw CannotDraw(svg, error);
    }
    // Cairo keeps premultiplied native-endian ARGB; PNG wants straight RGBA.
    PngPixels pixels{columns, rows, 6, 8, std::vector<std::uint8_t>(std::size_t(columns) * rows * 4), {}, {}};
    const unsigned char* data = svgLibrary.cairo_image_surface_get_data(surface);
    const int stride = svgLibrary.cairo_image_surface_get_stride(surface);
    for (int y = 0; y < rows; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * stride);
        for (int x = 0; x < columns; ++x) {
            const std::uint32_t argb = row[x];
            const unsigned a = argb >> 24;
            std::uint8_t* out = &pixels.pixels[(std::size_t(y) * columns + x) * 4];
            for (int c = 0; c < 3; ++c) {
                const unsigned v = (argb >> (16 - 8 * c)) & 0xff;
                out[c] = static_cast<std::uint8_t>(a ? std::min(255u, (v * 255 + a / 2) / a) : 0);
            }
            out[3] = static_cast<std::uint8_t>(a);
        }
    }
    svgLibrary.cairo_surface_destroy(surface);
    WriteWholeFile(png, EncodePng(pixels));
}

}  // namespace
#endif

std::string DrawSvgToPng(const std::string& svg, const std::string& png, int longerSide) {
    std::vector<std::uint8_t> bytes;
    {
        // The size first: a larger file is refused before it is read.
        TFileStream stream(svg, TFileStream::Mode::OpenRead);
        if (stream.Remaining() > MaxSvgBytes)
            throw std::runtime_error("Cannot draw \"" + ShownName(svg) + "\": a drawing of more than 64 MB is not read");
        bytes.resize(stream.Remaining());
        stream.ReadBuffer(bytes.data(), bytes.size());
    }
    if (SvgText(bytes, MaxSvgBytes + 1).size() > MaxSvgBytes)
        throw std::runtime_error("Cannot draw \"" + ShownName(svg) + "\": a drawing of more than 64 MB is not read");
    const bool outside = RefersOutside(SvgText(bytes, MaxSvgBytes));
#if !PIXVANE_HAS_RSVG
    (void)png, (void)longerSide, (void)outside;
    throw std::runtime_error("Cannot draw \"" + ShownName(svg) +
                             "\": this build of Pixvane does not draw drawings (SVG); save it as a PNG picture first");
#else
    // Loaded here, not in the child, which may only draw.
    try {
        Svg();
    } catch (const std::runtime_error& e) {
        throw std::runtime_error("Cannot draw \"" + ShownName(svg) + "\": " + e.what());
    }
    const std::string tooMuch = "Cannot draw \"" + ShownName(svg) + "\": it needs more memory than a drawing may take";
    // Drawn in a child process under a processor and memory limit: a
    // drawing made to take forever ends, and takes the program down with it
    // never.
    TChildEnd end;
    try {
        end = RunInChild(
            [&] {
                // librsvg's filters (2.5x and later) start a thread a
                // processor, whose stacks alone would exhaust the limit on a
                // large machine: one drawing thread.
                SetEnvironment("RAYON_NUM_THREADS", "1");
                DrawHere(svg, bytes, png, std::clamp(longerSide, 0, int(LargestSide)));
            },
            {DrawingSeconds, DrawingWallSeconds, DrawingBytes}, tooMuch);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error("Cannot draw \"" + ShownName(svg) + "\": " + e.what());
    }
    if (end.kind == TChildEnd::Kind::Done)
        return outside ? "the drawing \"" + ShownName(svg) + "\" refers to files outside it, which are not drawn" : "";
    RemoveFileQuietly(png);
    switch (end.kind) {
    case TChildEnd::Kind::TooLong: throw std::runtime_error("The drawing \"" + ShownName(svg) + "\" takes too long to draw");
    case TChildEnd::Kind::Failed: throw std::runtime_error(end.message);
    case TChildEnd::Kind::Stopped:
        throw std::runtime_error("Cannot draw \"" + ShownName(svg) + "\": its drawing process was stopped (" + end.stop + ")");
    default: throw std::runtime_error(tooMuch);
    }
#endif
}

}  // namespace pixvane
