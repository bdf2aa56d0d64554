#include "platform/Files.h"
#include "magick/RgbaWorkFile.h"

#include <png.h>

#include <array>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace pixvane {

namespace {

// The distinct keys of one of the writer's lists, counted as it counts
// them: up to 259.
class TColourList {
public:
    static constexpr int Cap = 259;
    void Add(std::uint32_t key) {
        if (count_ == Cap) return;
        // Open addressing in 1024 slots, a quarter used at most.
        std::uint32_t slot = (key * 2654435761u) >> 22;
        while (used_[slot]) {
            if (keys_[slot] == key) return;
            slot = (slot + 1) & 1023;
        }
        used_[slot] = true;
        keys_[slot] = key;
        ++count_;
    }
    int Count() const { return count_; }

private:
    std::array<std::uint32_t, 1024> keys_{};
    std::array<bool, 1024> used_{};
    int count_ = 0;
};

struct TScan {
    TColourList opaque, transparent, translucent;
    bool notGrey = false;
    bool settled() const {
        return notGrey && translucent.Count() > 0 &&
               opaque.Count() + transparent.Count() + translucent.Count() > 256;
    }
    void Row(const std::uint8_t* p, std::size_t width) {
        for (std::size_t x = 0; x < width; ++x, p += 4) {
            const std::uint32_t rgb = std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
            if (p[3] == 255) opaque.Add(rgb);
            else if (p[3] == 0) transparent.Add(rgb);
            else translucent.Add(rgb << 8 | p[3]);
            notGrey = notGrey || p[0] != p[1] || p[0] != p[2];
        }
    }
};

void OnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void OnWarning(png_structp, png_const_charp) {}

struct TFileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

bool WriterKeepsRgba(const std::string& file) {
    const std::unique_ptr<std::FILE, TFileCloser> in(OpenForReading(file));
    if (!in) return false;
    std::uint8_t signature[8];
    if (std::fread(signature, 1, 8, in.get()) != 8 || png_sig_cmp(signature, 0, 8) != 0) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    // Everything a longjmp must leave intact lives outside the protected
    // block, and no local object is changed within it (their values would
    // be indeterminate after the jump): the row and the scan are reached
    // through pointers that stay as they are.
    const auto rowHeld = std::make_unique<std::vector<std::uint8_t>>();
    const auto scanHeld = std::make_unique<TScan>();
    std::vector<std::uint8_t>& row = *rowHeld;
    TScan& scan = *scanHeld;
    volatile bool keeps = false;
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, in.get());
        png_set_sig_bytes(png, 8);
        // A user's file: a chunk that announces (or inflates to) more than a
        // picture's header needs ends the reading, as do thousands of them.
        png_set_chunk_malloc_max(png, 1 << 20);
        png_set_chunk_cache_max(png, 1000);
        png_read_info(png, info);
        // Chunks that tell the library a depth, a palette or a profile of
        // the picture's own are left to its count.
        constexpr png_uint_32 Telling = PNG_INFO_sBIT | PNG_INFO_tRNS | PNG_INFO_PLTE | PNG_INFO_iCCP |
                                        PNG_INFO_hIST | PNG_INFO_sPLT;
        const bool plain = png_get_color_type(png, info) == PNG_COLOR_TYPE_RGB_ALPHA &&
                           png_get_bit_depth(png, info) == 8 &&
                           png_get_interlace_type(png, info) == PNG_INTERLACE_NONE &&
                           png_get_valid(png, info, Telling) == 0;
        const png_uint_32 width = png_get_image_width(png, info), height = png_get_image_height(png, info);
        // Beyond what any limit lets the library read: its own count then.
        if (plain && width <= (1u << 20) && std::uint64_t(width) * height <= (std::uint64_t(1) << 32)) {
            row.resize(std::size_t(width) * 4);
            for (png_uint_32 y = 0; y < height && !scan.settled(); ++y) {
                png_read_row(png, row.data(), nullptr);
                scan.Row(row.data(), width);
            }
            keeps = scan.settled();
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return keeps;
}

}  // namespace pixvane
