#include "platform/Files.h"
#include "picture/PngImage.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "platform/Leftovers.h"
#include "core/ShownNames.h"
#include "icondef/IconDef.h"

namespace pixvane {

// Large enough for any picture a user would turn into an icon; a file that
// announces more is refused before its rows are allocated.
constexpr std::uint64_t MaxPngPixels = std::uint64_t(1) << 28;
// Work files carry no text or profile; a palette or transparency chunk is
// at most 768 bytes.
constexpr png_alloc_size_t MaxPngChunkBytes = 1 << 20;
constexpr png_uint_32 MaxPngAncillaryChunks = 1000;

struct TPngImage::Views {
    int bits = 0;
    std::size_t rowSize = 0;
    std::vector<std::uint8_t> color;
    std::vector<std::uint8_t> alpha;
    std::array<std::uint8_t, 1024> table{};
};

namespace {

enum class DecodeMode { Display, Views };

struct MemoryReader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t position;
};

// Everything that must survive a longjmp out of libpng lives here, in the
// caller's frame.
struct DecodeState {
    MemoryReader reader{};
    char error[200] = "";
    png_uint_32 width = 0, height = 0;
    int colorType = 0, bitDepth = 0;
    bool hasGamma = false;
    png_uint_32 gamma = 0;
    std::vector<png_color> plte;
    std::size_t rowBytes = 0;
    std::vector<std::uint8_t> pixels;
    std::vector<png_bytep> rows;
};

void OnError(png_structp png, png_const_charp message) {
    auto* state = static_cast<DecodeState*>(png_get_error_ptr(png));
    std::snprintf(state->error, sizeof state->error, "%s", message);
    png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

void ReadFromMemory(png_structp png, png_bytep out, png_size_t count) {
    auto* state = static_cast<DecodeState*>(png_get_error_ptr(png));
    MemoryReader& r = state->reader;
    if (count > r.size - r.position) png_error(png, "the file ends before the picture does");
    std::memcpy(out, r.data + r.position, count);
    r.position += count;
}

void ReadHeaderAndRows(png_structp png, png_infop info, DecodeState& s, DecodeMode mode) {
    png_set_read_fn(png, nullptr, ReadFromMemory);
    // The pictures read here need no large ancillary chunk: a chunk that
    // announces more is refused before it is allocated.
    png_set_chunk_malloc_max(png, MaxPngChunkBytes);
    png_set_chunk_cache_max(png, MaxPngAncillaryChunks);
    png_read_info(png, info);
    png_get_IHDR(png, info, &s.width, &s.height, &s.bitDepth, &s.colorType, nullptr, nullptr, nullptr);
    if (std::uint64_t(s.width) * s.height > MaxPngPixels) png_error(png, "the picture is too large");
    // Deflate packs at most 1032 bytes into one: a file whose stored rows
    // (one filter byte each, before any expansion) cannot fit in its bytes
    // is refused before they are allocated. Halved, for interlaced files.
    const std::uint64_t storedRow = (std::uint64_t(s.width) * png_get_channels(png, info) * s.bitDepth + 7) / 8 + 1;
    if ((storedRow / 2 + 1) * s.height > std::uint64_t(s.reader.size) * 1032 + 4096)
        png_error(png, "the file is too short for the picture it announces");
    png_fixed_point gamma = 0;
    if (png_get_gAMA_fixed(png, info, &gamma) && gamma > 0) {
        s.hasGamma = true;
        s.gamma = static_cast<png_uint_32>(gamma);
    }
    png_colorp plte = nullptr;
    int plteCount = 0;
    if (png_get_PLTE(png, info, &plte, &plteCount)) s.plte.assign(plte, plte + plteCount);

    if (mode == DecodeMode::Display) {
        png_set_expand(png);
        png_set_gray_to_rgb(png);
        png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    }
    png_set_strip_16(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (mode == DecodeMode::Display && png_get_channels(png, info) != 4) png_error(png, "unexpected channel layout");

    s.rowBytes = png_get_rowbytes(png, info);
    s.pixels.resize(s.rowBytes * s.height);
    s.rows.resize(s.height);
    for (png_uint_32 y = 0; y < s.height; ++y) s.rows[y] = s.pixels.data() + y * s.rowBytes;
    png_read_image(png, s.rows.data());
    png_read_end(png, nullptr);
}

// Walks the chunks before libpng does, which allocates (and clears) what a
// chunk announces before it reads it: every chunk must fit in the bytes
// left, and none but the picture data may be larger than a work file needs.
// Empty when they do, else why not.
std::string CheckChunks(const std::vector<std::uint8_t>& bytes) {
    std::size_t at = 8;
    while (at <= bytes.size() && bytes.size() - at >= 8) {
        const std::uint32_t length = std::uint32_t(bytes[at]) << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3];
        const std::string type(bytes.begin() + static_cast<std::ptrdiff_t>(at) + 4, bytes.begin() + static_cast<std::ptrdiff_t>(at) + 8);
        // Length, type, data and CRC must all be there.
        if (std::uint64_t(length) + 12 > bytes.size() - at) return "the file ends before the picture does";
        if (type != "IDAT" && length > MaxPngChunkBytes) return type + ": chunk data is too large";
        if (type == "IEND") break;
        at += std::size_t(length) + 12;
    }
    return "";
}

// Returns false with s.error set when libpng refuses the bytes.
bool Decode(const std::vector<std::uint8_t>& bytes, DecodeMode mode, DecodeState& s) {
    s.reader = {bytes.data(), bytes.size(), 0};
    if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) {
        std::snprintf(s.error, sizeof s.error, "not a PNG file");
        return false;
    }
    if (const std::string refused = CheckChunks(bytes); !refused.empty()) {
        std::snprintf(s.error, sizeof s.error, "%s", refused.c_str());
        return false;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s, OnError, OnWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        std::snprintf(s.error, sizeof s.error, "out of memory");
        return false;
    }
    volatile bool ok = false;
    if (setjmp(png_jmpbuf(png)) == 0) {
        ReadHeaderAndRows(png, info, s, mode);
        ok = true;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return ok;
}

DecodeState DecodeOrThrow(const std::vector<std::uint8_t>& bytes, DecodeMode mode) {
    DecodeState state;
    if (!Decode(bytes, mode, state)) throw std::runtime_error(std::string("Invalid PNG picture: ") + state.error);
    return state;
}

std::array<std::uint8_t, 256> GammaTable(const DecodeState& s) {
    std::array<std::uint8_t, 256> table{};
    for (int v = 0; v < 256; ++v)
        table[v] = s.hasGamma ? PngGammaCorrect(static_cast<std::uint8_t>(v), s.gamma) : static_cast<std::uint8_t>(v);
    return table;
}

void SetTableEntry(std::array<std::uint8_t, 1024>& table, int n, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    table[4 * n] = b;
    table[4 * n + 1] = g;
    table[4 * n + 2] = r;
    table[4 * n + 3] = 0;
}

// Copies packed rows of 1, 2, 4 or 8 bits a value into DIB rows of `bits`
// bits a value (2-bit values become 4-bit), clearing the unused low bits.
void CopyPackedRows(const DecodeState& s, int bits, std::size_t rowSize, std::vector<std::uint8_t>& out) {
    const int depth = s.bitDepth > 8 ? 8 : s.bitDepth;
    for (png_uint_32 y = 0; y < s.height; ++y) {
        const std::uint8_t* in = s.rows[y];
        std::uint8_t* row = out.data() + y * rowSize;
        for (png_uint_32 x = 0; x < s.width; ++x) {
            const std::size_t inBit = std::size_t(x) * depth;
            const unsigned value = (in[inBit / 8] >> (8 - depth - inBit % 8)) & ((1u << depth) - 1);
            const std::size_t outBit = std::size_t(x) * bits;
            row[outBit / 8] |= static_cast<std::uint8_t>(value << (8 - bits - outBit % 8));
        }
    }
}

}  // namespace

std::uint8_t PngGammaCorrect(std::uint8_t value, std::uint32_t fileGamma) {
    if (fileGamma == 0) return value;
    const double exponent = 100000.0 / (2.2 * fileGamma);
    return static_cast<std::uint8_t>(std::lround(255.0 * std::pow(value / 255.0, exponent)));
}

namespace {

RgbaImage DisplayOf(DecodeState&& s) {
    const auto gamma = GammaTable(s);
    RgbaImage image{static_cast<int>(s.width), static_cast<int>(s.height), std::move(s.pixels)};
    if (s.hasGamma)
        for (std::size_t i = 0; i < image.pixels.size(); ++i)
            if (i % 4 != 3) image.pixels[i] = gamma[image.pixels[i]];
    return image;
}

}  // namespace

TPngImage::TPngImage(std::vector<std::uint8_t> bytes) : TGraphic(std::move(bytes)) {
    // Decoding the whole file is what tells that it is whole; the first
    // view draws from that same decode.
    DecodeState s = DecodeOrThrow(bytes_, DecodeMode::Display);
    colorType_ = s.colorType;
    bitDepth_ = s.bitDepth;
    paletteSize_ = static_cast<int>(s.plte.size());
    width_ = static_cast<int>(s.width);
    height_ = static_cast<int>(s.height);
    decoded_ = DisplayOf(std::move(s));
}

TPngImage::TPngImage(std::vector<std::uint8_t> bytes, RgbaImage decoded) : TGraphic(std::move(bytes)) {
    // The IHDR chunk follows the signature: width, height, depth, colour type.
    if (bytes_.size() < 33 || (bytes_[25] != 2 && bytes_[25] != 6) || bytes_[24] != 8)
        throw std::logic_error("not a true-colour PNG file of this program's");
    colorType_ = bytes_[25];
    bitDepth_ = 8;
    width_ = decoded.width;
    height_ = decoded.height;
    decoded_ = std::move(decoded);
}

RgbaImage TPngImage::Display() const {
    {
        std::lock_guard lock(decodedMutex_);
        if (decoded_) {
            RgbaImage image = std::move(*decoded_);
            decoded_.reset();
            return image;
        }
    }
    return DisplayOf(DecodeOrThrow(bytes_, DecodeMode::Display));
}

void TPngImage::DropDecoded() const {
    std::lock_guard lock(decodedMutex_);
    decoded_.reset();
}

TPngImage::~TPngImage() = default;

int TPngImage::BitsPerPixel() const {
    if (colorType_ == 2 || colorType_ == 6) return 24;
    if (colorType_ == 4 || bitDepth_ >= 8) return 8;
    return bitDepth_ == 2 ? 4 : bitDepth_;
}

const TPngImage::Views& TPngImage::GetViews() const {
    std::call_once(viewsOnce_, [this] {
        DecodeState s = DecodeOrThrow(bytes_, DecodeMode::Views);
        auto v = std::make_unique<Views>();
        const auto gamma = GammaTable(s);
        v->bits = BitsPerPixel();
        v->rowSize = static_cast<std::size_t>(AlignedRowSize(Width(), v->bits));
        v->color.assign(v->rowSize * s.height, 0);
        const bool trueColor = v->bits == 24;
        const int channels = trueColor ? (HasAlpha() ? 4 : 3) : (HasAlpha() ? 2 : 1);
        if (HasAlpha()) v->alpha.resize(std::size_t(s.width) * s.height);
        if (trueColor || HasAlpha()) {
            for (png_uint_32 y = 0; y < s.height; ++y) {
                const std::uint8_t* in = s.rows[y];
                std::uint8_t* row = v->color.data() + y * v->rowSize;
                for (png_uint_32 x = 0; x < s.width; ++x, in += channels) {
                    if (trueColor) {
                        row[3 * x] = gamma[in[2]];
                        row[3 * x + 1] = gamma[in[1]];
                        row[3 * x + 2] = gamma[in[0]];
                    } else {
                        row[x] = in[0];
                    }
                    if (HasAlpha()) v->alpha[std::size_t(y) * s.width + x] = in[channels - 1];
                }
            }
        } else {
            CopyPackedRows(s, v->bits, v->rowSize, v->color);
        }
        if (colorType_ == 0 || colorType_ == 4) {
            const int levels = 1 << (colorType_ == 4 || bitDepth_ >= 8 ? 8 : bitDepth_);
            for (int n = 0; n < levels; ++n) {
                const auto g = gamma[n * 255 / (levels - 1)];
                SetTableEntry(v->table, n, g, g, g);
            }
        } else {
            for (std::size_t n = 0; n < s.plte.size() && n < 256; ++n)
                SetTableEntry(v->table, static_cast<int>(n), gamma[s.plte[n].red], gamma[s.plte[n].green],
                              gamma[s.plte[n].blue]);
        }
        views_ = std::move(v);
    });
    return *views_;
}

std::span<const std::uint8_t> TPngImage::ColorRow(int y) const {
    if (y < 0 || y >= Height()) throw std::runtime_error("Scan line index out of range");
    const Views& v = GetViews();
    return {v.color.data() + std::size_t(y) * v.rowSize, v.rowSize};
}

std::span<const std::uint8_t> TPngImage::AlphaRow(int y) const {
    if (!HasAlpha()) throw std::runtime_error("The PNG picture has no alpha channel");
    if (y < 0 || y >= Height()) throw std::runtime_error("Scan line index out of range");
    const Views& v = GetViews();
    return {v.alpha.data() + std::size_t(y) * Width(), static_cast<std::size_t>(Width())};
}

std::span<const std::uint8_t, 1024> TPngImage::ColorTable() const { return std::span<const std::uint8_t, 1024>(GetViews().table); }

namespace {

struct EncodeState {
    std::vector<std::uint8_t> out;
    char error[200] = "";
};

void OnWriteError(png_structp png, png_const_charp message) {
    auto* state = static_cast<EncodeState*>(png_get_error_ptr(png));
    std::snprintf(state->error, sizeof state->error, "%s", message);
    png_longjmp(png, 1);
}

void WriteToMemory(png_structp png, png_bytep data, png_size_t count) {
    auto* state = static_cast<EncodeState*>(png_get_error_ptr(png));
    state->out.insert(state->out.end(), data, data + count);
}

void FlushNothing(png_structp) {}

void WriteRows(png_structp png, png_infop info, const PngPixels& image, std::vector<png_bytep>& rows) {
    png_set_write_fn(png, nullptr, WriteToMemory, FlushNothing);
    png_set_IHDR(png, info, image.width, image.height, image.bitDepth, image.colorType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (image.colorType == PNG_COLOR_TYPE_PALETTE) {
        // No object with a destructor may live across a call that can
        // longjmp out: a plain array of the most a palette holds.
        png_color palette[PNG_MAX_PALETTE_LENGTH];
        const std::size_t count = std::min<std::size_t>(image.palette.size() / 3, PNG_MAX_PALETTE_LENGTH);
        for (std::size_t i = 0; i < count; ++i)
            palette[i] = {image.palette[3 * i], image.palette[3 * i + 1], image.palette[3 * i + 2]};
        png_set_PLTE(png, info, palette, static_cast<int>(count));
        if (!image.alpha.empty())
            png_set_tRNS(png, info, image.alpha.data(), static_cast<int>(image.alpha.size()), nullptr);
    }
    if (image.fast || image.stored) {
        png_set_compression_level(png, image.stored ? 0 : 1);
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    }
    png_write_info(png, info);
    if (image.bitDepth < 8) png_set_packing(png);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
}

}  // namespace

void AppendPngChunk(std::vector<std::uint8_t>& file, const char* type, const std::vector<std::uint8_t>& data) {
    const std::uint32_t length = std::uint32_t(data.size());
    for (int shift = 24; shift >= 0; shift -= 8) file.push_back(std::uint8_t(length >> shift));
    const std::size_t start = file.size();
    file.insert(file.end(), type, type + 4);
    file.insert(file.end(), data.begin(), data.end());
    const uLong crc = crc32(0, &file[start], uInt(file.size() - start));
    for (int shift = 24; shift >= 0; shift -= 8) file.push_back(std::uint8_t(crc >> shift));
}

std::vector<std::uint8_t> EncodePng(const PngPixels& image) {
    const int channels = image.colorType == 6 ? 4 : image.colorType == 2 ? 3 : 1;
    const std::size_t stride = std::size_t(image.width) * channels;
    if (image.width <= 0 || image.height <= 0 || image.pixels.size() != stride * image.height)
        throw std::runtime_error("EncodePng: pixel buffer does not match the picture size");
    std::vector<png_bytep> rows(image.height);
    for (int y = 0; y < image.height; ++y)
        rows[y] = const_cast<png_bytep>(image.pixels.data() + y * stride);
    EncodeState state;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, OnWriteError, OnWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    volatile bool ok = false;
    if (info && setjmp(png_jmpbuf(png)) == 0) {
        WriteRows(png, info, image, rows);
        ok = true;
    }
    png_destroy_write_struct(&png, &info);
    if (!ok) throw std::runtime_error(std::string("Cannot encode PNG picture: ") + state.error);
    return std::move(state.out);
}

namespace {

// The largest colour profile passed on: printers' run to a few MB.
constexpr std::uint64_t MaxProfileBytes = 16u << 20;

// Whether the iCCP chunk's data (name, compression, zlib stream) holds a
// profile whose header says the size it has, within reason: the library
// allocates what the header claims before it reads the rest.
bool SoundProfile(const std::vector<unsigned char>& data) {
    const auto name = std::find(data.begin(), data.end(), 0);
    if (name == data.end() || data.end() - name < 2 || name[1] != 0) return false;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    const std::size_t stream = std::size_t(name - data.begin()) + 2;
    z.next_in = const_cast<Bytef*>(data.data() + stream);
    z.avail_in = uInt(data.size() - stream);
    unsigned char out[16384], head[4];
    std::uint64_t total = 0;
    int status = Z_OK;
    while (status == Z_OK && total <= MaxProfileBytes) {
        z.next_out = out;
        z.avail_out = sizeof out;
        status = inflate(&z, Z_NO_FLUSH);
        const std::size_t made = sizeof out - z.avail_out;
        for (std::size_t i = 0; i < made && total + i < 4; ++i) head[total + i] = out[i];
        total += made;
        if (made == 0 && status == Z_OK) status = Z_BUF_ERROR;
    }
    inflateEnd(&z);
    if (status != Z_STREAM_END || total < 128 || total > MaxProfileBytes) return false;
    const std::uint64_t declared = std::uint64_t(head[0]) << 24 | head[1] << 16 | head[2] << 8 | head[3];
    return declared == total;
}

// Text chunks, colour profiles larger than a real one (a profile of an RGB
// space is a few KB: sRGB, Display P3, Adobe RGB; one of at most 64 KB
// inflates to at most 66 MB), and profiles that claim another size than
// they have.
bool LeftOut(std::ifstream& in, const char* type, std::uint64_t at, std::uint64_t length) {
    constexpr std::uint64_t MaxProfileChunk = (64u << 10) + 12;
    for (const char* text : {"tEXt", "zTXt", "iTXt"})
        if (std::memcmp(type, text, 4) == 0) return true;
    if (std::memcmp(type, "iCCP", 4) != 0) return false;
    if (length > MaxProfileChunk) return true;
    std::vector<unsigned char> data(length - 12);
    in.seekg(static_cast<std::streamoff>(at + 8));
    if (!in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()))) return true;
    return !SoundProfile(data);
}

// Visits each chunk: header (8 bytes) and whether the chunk lies wholly in
// the file; stops at IEND, at a chunk that runs past the end, or when the
// visitor says so.
template <typename Visit> void EachChunk(std::ifstream& in, std::uint64_t size, Visit visit) {
    std::uint64_t at = 8;
    char header[8];
    while (size - at >= 12) {
        in.seekg(static_cast<std::streamoff>(at));
        if (!in.read(header, 8)) return;
        const auto* b = reinterpret_cast<const unsigned char*>(header);
        const std::uint64_t length = std::uint64_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
        if (length + 12 > size - at) return;
        if (!visit(header, at, length + 12)) return;
        if (std::memcmp(header + 4, "IEND", 4) == 0) return;
        at += length + 12;
    }
}

}  // namespace

bool CopyPngWithoutText(const std::string& file, const std::string& copy) {
    std::ifstream in(PathOf(file), std::ios::binary);
    unsigned char signature[8];
    if (!in.read(reinterpret_cast<char*>(signature), 8) || png_sig_cmp(signature, 0, 8) != 0) return false;
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::uint64_t>(in.tellg());
    bool found = false;
    EachChunk(in, size, [&](const char* header, std::uint64_t at, std::uint64_t length) {
        found = LeftOut(in, header + 4, at, length);
        return !found;
    });
    if (!found) return false;
    in.clear();
    std::ofstream out(PathOf(copy), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(signature), 8);
    std::uint64_t end = 8;
    std::vector<char> buffer;
    EachChunk(in, size, [&](const char* header, std::uint64_t at, std::uint64_t length) {
        end = at + length;
        if (LeftOut(in, header + 4, at, length)) return true;
        buffer.resize(length);
        in.seekg(static_cast<std::streamoff>(at));
        return bool(in.read(buffer.data(), static_cast<std::streamsize>(length))) &&
               bool(out.write(buffer.data(), static_cast<std::streamsize>(length)));
    });
    // Whatever follows (a truncated chunk, bytes after IEND) stays as it
    // was, for the library to judge.
    if (end < size) {
        in.clear();
        in.seekg(static_cast<std::streamoff>(end));
        out << in.rdbuf();
    }
    out.flush();
    if (!out) {
        if (InPrivateFolder(copy) && PrivateFolderIsFull()) throw std::runtime_error(TemporaryFolderFull());
        throw std::runtime_error("Cannot write file \"" + ShownName(copy) + "\"");
    }
    return true;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> PngHeaderSize(std::span<const std::uint8_t> head) {
    if (head.size() < 24 || std::memcmp(head.data() + 12, "IHDR", 4) != 0) return std::nullopt;
    auto be32 = [&](std::size_t at) {
        return std::uint32_t(head[at]) << 24 | std::uint32_t(head[at + 1]) << 16 | std::uint32_t(head[at + 2]) << 8 |
               head[at + 3];
    };
    return std::make_pair(be32(16), be32(20));
}

}  // namespace pixvane
