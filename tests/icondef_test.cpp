// The icon file model: row sizes, entry formats and the
// byte layout of written files, reading back, and reading damaged files.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/FileStream.h"
#include "icondef/IconDef.h"
#include "picture/Bitmap.h"
#include "picture/PngImage.h"

#include <map>
#include "support/TestSupport.h"

namespace pixvane {
namespace {

// Writes icon headers to memory, checks the bytes against known layouts, then loads those bytes,
// or altered, cut and reordered copies of them, and checks the fields or the exact error text.
// Many tests fill a header through AddSlot and turn it into bytes through Save. Save takes a
// header it may change, and the tests look at the offsets in header.Entries only after saving.
// Failures are recognised by the message of a std::runtime_error, so changing a message in the
// reader or writer breaks tests here.
std::vector<std::uint8_t> Save(TIconFileHeader& header) {
    TMemoryStream stream;
    header.SaveToStream(stream);
    return stream.Bytes();
}

// The column picks the size (1 to 4: 48, 32, 24, 16 pixels) and the row the depth (1 to 4: 32, 24,
// 8, 4 bits). SetFormat has to come first, because InitFromEntry derives the image's header and
// sizes from the entry. The callers fill the returned image in place and never free it.
TIconObject* AddSlot(TIconFileHeader& header, int column, int row) {
    auto [entry, image] = header.AddIcon();
    entry->SetFormat(column, row);
    image->InitFromEntry(*entry);
    return image;
}

// Reads four bytes, lowest first: 28 01 00 00 in hex gives 0x128, or 296. The top byte is cast
// before the shift so that a value of 0x80 or more does not reach the sign bit of an int. The
// index is not checked, so the caller must know that four bytes are there.
std::uint32_t U32At(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}

// A row is width times depth in bits, rounded up to whole 32-bit units. A mask row of 48 pixels
// has 48 bits, which become 64 bits or 8 bytes; one of 24 pixels becomes 32 bits or 4 bytes.
TEST(AlignedRowSize, MatchesTheGridTable) {
    // Rows: widths 48, 32, 24, 16; columns: 32, 24, 8, 4 and 1 bits.
    const int expected[4][5] = {{192, 144, 48, 24, 8}, {128, 96, 32, 16, 4}, {96, 72, 24, 12, 4}, {64, 48, 16, 8, 4}};
    const int bits[5] = {32, 24, 8, 4, 1};
    // The slots count from 1, so the table's row w belongs to IconSizes[w + 1].
    for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 5; ++b)
            EXPECT_EQ(AlignedRowSize(IconSizes[w + 1], bits[b]), expected[w][b]) << IconSizes[w + 1] << "x" << bits[b];
}

TEST(AlignedRowSize, EdgeValues) {
    EXPECT_EQ(AlignedRowSize(0, 32), 0);
    EXPECT_EQ(AlignedRowSize(1, 1), 4);
    // One bit past a full unit costs a whole further unit: 33 bits take 64, or 8 bytes.
    EXPECT_EQ(AlignedRowSize(33, 1), 8);
    EXPECT_EQ(AlignedRowSize(32, 1), AlignedRowSize(1, 32));  // either order
    // 2^30 times 32 is 2^35, more than a 32-bit int holds; it has to throw rather than wrap to a
    // small size.
    EXPECT_THROW(AlignedRowSize(0x40000000, 32), std::runtime_error);
}

TEST(TIconEntry, NewEntryAndNewImageHoldTheirStartingValues) {
    TIconEntry entry;
    EXPECT_EQ(entry.wPlanes, 1);
    // The fields joined by OR give 0 only if each of them is 0.
    EXPECT_EQ(entry.bWidth | entry.bHeight | entry.bColorCount | entry.bReserved | entry.wBitCount, 0);
    EXPECT_EQ(entry.dwBytesInRes | entry.dwImageOffset, 0u);
    TIconObject image;
    EXPECT_EQ(image.Entry, nullptr);
    EXPECT_EQ(image.Header.biSize, 40u);
    EXPECT_EQ(image.Header.biPlanes, 1);
    EXPECT_TRUE(image.Palette.empty() && image.XorBits.empty() && image.AndBits.empty());
}

TEST(TIconEntry, SetFormatGivesTheBytesOfEachSlot) {
    // One line per depth, one column per size. The first is 40 bytes of header, 48 rows of 192
    // colour bytes (9216) and 48 mask rows of 8 (384): 9640. At 8 bits, 1024 bytes of palette come
    // on top: 40 + 1024 + 2304 + 384 = 3752.
    const std::uint32_t bytesInRes[4][4] = {
        {9640, 4264, 2440, 1128}, {7336, 3240, 1864, 872}, {3752, 2216, 1736, 1384}, {1640, 744, 488, 296}};
    for (int row = 1; row <= 4; ++row) {
        for (int column = 1; column <= 4; ++column) {
            TIconEntry entry;
            // An arbitrary mark, checked below: setting the format must leave the offset alone.
            entry.dwImageOffset = 77;
            entry.SetFormat(column, row);
            SCOPED_TRACE(testing::Message() << "row " << row << " column " << column);
            EXPECT_EQ(entry.bWidth, IconSizes[column]);
            EXPECT_EQ(entry.bHeight, IconSizes[column]);
            // The field is one byte, so 256 colours do not fit and are written as 0, like the
            // depths without a palette.
            EXPECT_EQ(entry.bColorCount, row == 4 ? 16 : 0);
            EXPECT_EQ(entry.wBitCount, IconBitCounts[row]);
            EXPECT_EQ(entry.wPlanes, 1);
            EXPECT_EQ(entry.dwBytesInRes, bytesInRes[row - 1][column - 1]);
            EXPECT_EQ(entry.dwImageOffset, 77u);

            TIconObject image;
            image.InitFromEntry(entry);
            // The entry and the image reach their sizes separately; the announced bytes must equal
            // header, palette at 4 bytes a colour, colour bits and mask together.
            EXPECT_EQ(40 + 4 * image.ColorCount + image.XorSize + image.AndSize, int(entry.dwBytesInRes));
            EXPECT_EQ(image.ColorCount, row == 3 ? 256 : row == 4 ? 16 : 0);
            EXPECT_EQ(image.Header.biClrUsed, std::uint32_t(image.ColorCount));
            // The header's height counts the colour rows and the mask rows, so it is twice the
            // icon's.
            EXPECT_EQ(image.Header.biHeight, 2 * IconSizes[column]);
        }
    }
}

TEST(TIconFileHeader, WithoutIconsWritesSixBytesAndReadsThemBack) {
    TIconFileHeader header;
    const auto bytes = Save(header);
    // Three 16-bit words, low byte first: reserved 0, type 1 for icons, count 0.
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0, 0, 1, 0, 0, 0}));
    TMemoryStream in(bytes);
    TIconFileHeader read;
    read.LoadFromStream(in);
    EXPECT_EQ(read.idCount, 0);
    EXPECT_TRUE(read.Entries.empty());
}

TEST(TIconFileHeader, OneSixteenPixelFourBitIcon) {
    TIconFileHeader header;
    AddSlot(header, 4, 4);
    const auto bytes = Save(header);
    // 6 bytes of file header, 16 of directory entry and 296 of image.
    ASSERT_EQ(bytes.size(), 318u);
    const std::vector<std::uint8_t> entry(bytes.begin() + 6, bytes.begin() + 22);
    // The size 296 is 0x128, stored as 28 01 00 00; the image starts right after the directory, at
    // 22, or 0x16.
    EXPECT_EQ(entry, (std::vector<std::uint8_t>{0x10, 0x10, 0x10, 0, 1, 0, 4, 0, 0x28, 1, 0, 0, 0x16, 0, 0, 0}));
    EXPECT_EQ(U32At(bytes, 22), 40u);                          // biSize
    EXPECT_EQ(U32At(bytes, 26), 16u);                          // biWidth
    EXPECT_EQ(U32At(bytes, 30), 32u);                          // biHeight
    EXPECT_EQ(bytes[36], 4);                                   // biBitCount
    // Colour bits and mask together: 16 rows of 8 bytes and 16 rows of 4, 128 + 64.
    EXPECT_EQ(U32At(bytes, 42), 192u);                         // biSizeImage
    EXPECT_EQ(U32At(bytes, 54), 16u);                          // biClrUsed
    EXPECT_EQ(U32At(bytes, 58), 16u);                          // biClrImportant
    // The palette starts at 62, after the 22 bytes before the image and its 40-byte header.
    EXPECT_EQ(bytes.size() - 62, 64u + 128u + 64u);            // palette, colour bits, mask
}

TEST(TIconFileHeader, PaletteLengthsFollowTheDepth) {
    TIconFileHeader header;
    AddSlot(header, 1, 3);  // 8 bits: bColorCount 0, 256 entries
    AddSlot(header, 1, 1);  // 32 bits: no palette
    const auto bytes = Save(header);
    EXPECT_EQ(bytes[6 + 2], 0);
    EXPECT_EQ(header.Images[0]->Palette.size(), 256u);
    EXPECT_EQ(bytes[22 + 2], 0);
    EXPECT_EQ(header.Images[1]->Palette.size(), 0u);
    // Entries lie 16 bytes apart from byte 6, with the offset in their last four bytes. For the
    // second entry that is 22 + 12, and its value here is 6 + 32 + 3752 = 3790.
    const std::uint32_t second = U32At(bytes, 22 + 12);
    EXPECT_EQ(second, 6 + 32 + header.Entries[0]->dwBytesInRes);
    EXPECT_EQ(U32At(bytes, second + 32), 0u);  // biClrUsed of the 32-bit image
}

TEST(TIconFileHeader, AllSixteenIconsMakeTheKnownFile) {
    TIconFileHeader header;
    for (int row = 1; row <= 4; ++row)
        for (int column = 1; column <= 4; ++column) AddSlot(header, column, row);
    const auto bytes = Save(header);
    // The directory ends at 6 + 16 * 16 = 262, and the sixteen images of the size table add up to
    // 43040.
    EXPECT_EQ(bytes.size(), 43302u);
    EXPECT_EQ(header.Entries[0]->dwImageOffset, 262u);
    // Images follow one another in directory order without gaps, so each offset is the one before
    // plus that image's size.
    std::uint32_t expected = 262;
    for (const auto& entry : header.Entries) {
        EXPECT_EQ(entry->dwImageOffset, expected);
        expected += entry->dwBytesInRes;
    }
    EXPECT_EQ(Save(header), bytes);  // writing again changes nothing
}

TEST(TIconFileHeader, ReadsBackWhatItWrote) {
    TIconFileHeader header;
    // The byte wraps from 255 to 0 and runs on through the palettes, colour bits and masks, so
    // that swapped or shifted blocks show up as differences.
    std::uint8_t seed = 1;
    for (auto [column, row] : {std::pair{2, 1}, {3, 2}, {1, 3}, {4, 4}}) {
        TIconObject* image = AddSlot(header, column, row);
        for (auto& v : image->Palette) v = 0x00010203u * seed++;
        for (auto& b : image->XorBits) b = seed++;
        for (auto& b : image->AndBits) b = static_cast<std::uint8_t>(seed++ * 7);
    }
    TMemoryStream in(Save(header));
    TIconFileHeader read;
    read.LoadFromStream(in);
    ASSERT_EQ(read.idCount, 4);
    for (int i = 0; i < 4; ++i) {
        const TIconEntry &a = *header.Entries[i], &b = *read.Entries[i];
        EXPECT_EQ(std::tie(a.bWidth, a.bHeight, a.bColorCount, a.bReserved, a.wPlanes, a.wBitCount, a.dwBytesInRes,
                           a.dwImageOffset),
                  std::tie(b.bWidth, b.bHeight, b.bColorCount, b.bReserved, b.wPlanes, b.wBitCount, b.dwBytesInRes,
                           b.dwImageOffset));
        const TIconObject &x = *header.Images[i], &y = *read.Images[i];
        EXPECT_EQ(std::memcmp(&x.Header, &y.Header, sizeof x.Header), 0);
        EXPECT_EQ(x.Palette, y.Palette);
        EXPECT_EQ(x.XorBits, y.XorBits);
        EXPECT_EQ(x.AndBits, y.AndBits);
        EXPECT_EQ(std::tie(x.ColorCount, x.XorSize, x.AndSize), std::tie(y.ColorCount, y.XorSize, y.AndSize));
        // Each image read must point to the entry in its own header, not to one of the header that
        // wrote the file.
        EXPECT_EQ(y.Entry, read.Entries[i].get());
    }
}

// Images are where their entries say: stored in another order than the
// directory, with gaps between them, they read as they were written; an
// offset outside the file fails.
TEST(TIconFileHeader, ReadsImagesAtTheirOffsetsInAnyOrder) {
    TIconFileHeader header;
    std::uint8_t seed = 1;
    for (auto [column, row] : {std::pair{2, 1}, {4, 3}, {1, 4}}) {
        TIconObject* image = AddSlot(header, column, row);
        for (auto& b : image->XorBits) b = seed++;
    }
    // The loop below cuts the images out of these bytes by the offsets in header.Entries, so the
    // save has to come before it.
    const std::vector<std::uint8_t> plain = Save(header);
    // Reversed, four bytes of padding before each.
    std::vector<std::uint8_t> file(plain.begin(), plain.begin() + 6 + 16 * 3);
    for (int i = 2; i >= 0; --i) {
        const TIconEntry& entry = *header.Entries[std::size_t(i)];
        file.insert(file.end(), 4, 0xee);
        // Taken after the padding, so that it names the image's first byte and not the gap.
        const std::uint32_t offset = std::uint32_t(file.size());
        // Overwrites only the offset field of entry i, low byte first; the sizes stay as written.
        for (int b = 0; b < 4; ++b) file[6 + 16 * std::size_t(i) + 12 + std::size_t(b)] = std::uint8_t(offset >> (8 * b));
        file.insert(file.end(), plain.begin() + entry.dwImageOffset, plain.begin() + entry.dwImageOffset + entry.dwBytesInRes);
    }
    TMemoryStream in(file);
    TIconFileHeader read;
    read.LoadFromStream(in);
    ASSERT_EQ(read.idCount, 3);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(read.Images[i]->XorBits, header.Images[i]->XorBits) << i;
        EXPECT_EQ(read.Images[i]->AndBits, header.Images[i]->AndBits) << i;
    }
    // The header and three entries fill bytes 0 to 53, so 0 and 53 point into the directory
    // itself; the other two lie beyond the end. Only the first entry is changed.
    for (const std::uint32_t outside : {0u, 53u, std::uint32_t(file.size() + 1), 0xffffffffu}) {
        std::vector<std::uint8_t> bad = file;
        for (int b = 0; b < 4; ++b) bad[6 + 12 + std::size_t(b)] = std::uint8_t(outside >> (8 * b));
        TMemoryStream badIn(bad);
        TIconFileHeader badRead;
        try {
            badRead.LoadFromStream(badIn);
            ADD_FAILURE() << "offset " << outside << " was read";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Stream read error") << outside;
        }
    }
}

TEST(TIconFileHeader, EveryTruncationFailsWithReadError) {
    TIconFileHeader header;
    AddSlot(header, 4, 4);
    AddSlot(header, 4, 2);
    const auto bytes = Save(header);
    // Takes every length from nothing to one byte short, so the cut falls in the file header, the
    // directory, and both images, one with a palette and one without.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        TMemoryStream in(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + length));
        TIconFileHeader read;
        try {
            read.LoadFromStream(in);
            ADD_FAILURE() << "a file cut to " << length << " bytes was read";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Stream read error") << length;
        }
    }
}

// Files whose sizes are lies: they must fail before anything large is
// allocated, and negative sizes as range errors.
TEST(TIconFileHeader, RefusesAnnouncedSizesTheFileDoesNotHold) {
    struct Case {
        const char* what;
        std::int32_t width, height;
        std::uint16_t bits;
        std::uint32_t bytesInRes;
        const char* message;
    } cases[] = {
        {"huge colour bits", 0x7fff, 0x7fff, 32, 0x7fffffffu, "Stream read error"},
        {"negative colour size", 16, -32, 32, 2000, "Range check error"},
        {"mask size below zero", 16, 32, 32, 100, "Range check error"},
        {"products beyond 32 bits", 0x7fffffff, 0x7fffffff, 32, 100, "Integer overflow"},
    };
    for (const Case& c : cases) {
        TMemoryStream file;
        WriteLE<std::uint16_t>(file, 0);
        WriteLE<std::uint16_t>(file, 1);
        WriteLE<std::uint16_t>(file, 1);
        TIconEntry entry;
        entry.wBitCount = c.bits;
        entry.dwBytesInRes = c.bytesInRes;
        entry.dwImageOffset = 6 + 16;
        entry.SaveToStream(file);
        TIconObject image;
        image.Header.biWidth = c.width;
        image.Header.biHeight = c.height;
        image.Header.biBitCount = c.bits;
        // A new image has no entry, and this one was not made by AddIcon, so it is linked by hand
        // before it is saved. Its palette and bits stay empty: the file announces data it does not
        // hold.
        image.Entry = &entry;
        image.SaveToStream(file);
        TMemoryStream in(file.Bytes());
        TIconFileHeader read;
        try {
            read.LoadFromStream(in);
            ADD_FAILURE() << c.what << " was read";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.message) << c.what;
        }
    }
}

// A stream that takes only so many bytes, like a full disk.
class FullStream : public TStream {
public:
    explicit FullStream(std::size_t room) : room_(room) {}
    std::uint64_t Remaining() const override { return 0; }

protected:
    std::size_t Read(void*, std::size_t) override { return 0; }
    // Takes what still fits and reports that count without throwing; the caller has to notice that
    // it is smaller than what it asked for.
    std::size_t Write(const void*, std::size_t count) override {
        const std::size_t n = std::min(count, room_);
        room_ -= n;
        return n;
    }

private:
    std::size_t room_;
};

TEST(TIconFileHeader, AShortWriteFailsWithWriteError) {
    TIconFileHeader header;
    AddSlot(header, 1, 1);
    // The whole file would take 22 + 9640 bytes, so the room runs out partway through.
    FullStream full(1000);
    try {
        header.SaveToStream(full);
        FAIL() << "the write did not fail";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Stream write error");
    }
}

// An icon larger than any reader of icons here takes is not written at all
// (an edit keeping many large images, say): what it writes reads back.
TEST(TIconFileHeader, AnIconTooLargeToReadBackIsNotWritten) {
    TIconFileHeader header;
    for (int i = 0; i < 2; ++i) {
        auto [entry, image] = header.AddIcon();
        // Each image holds 33 MB, under the limit alone; only the two together pass 64 MB.
        image->InitFromPng(*entry, 256, std::vector<std::uint8_t>(33u << 20, 1));
    }
    TMemoryStream stream;
    try {
        header.SaveToStream(stream);
        FAIL() << "a 66 MB icon was written";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "an icon file of more than 64 MB cannot be written");
    }
    // The size is checked before the first byte goes out, so a refused icon leaves no partial
    // file.
    EXPECT_TRUE(stream.Bytes().empty());
}

// Every public sample has its outcome: valid files are read, malformed ones
// refused with the reader's message before any large allocation; a few
// inconsistent ones hold nothing the reader cannot take.
TEST(TIconFileHeader, ReadsEveryPublicSampleWithoutHarm) {
    const auto root = test::TestData("ico");
    PIXVANE_REQUIRE_TESTDATA(root);
    const auto& malformed = test::MalformedIconReaderErrors();
    for (const auto& folder : {"valid", "malformed"}) {
        for (const auto& file : std::filesystem::directory_iterator(root / folder)) {
            const std::string name = file.path().filename().string();
            TFileStream stream(file.path().string(), TFileStream::Mode::OpenRead);
            TIconFileHeader header;
            std::string error;
            try {
                header.LoadFromStream(stream);
            } catch (const std::runtime_error& e) {
                error = e.what();
            }
            // The conversion to std::string makes this compare text rather than pointers. A
            // malformed sample missing from the table makes at() throw outside the try block, so a
            // new sample needs its message there.
            const std::string expected = folder == std::string("valid") ? "" : malformed.at(name);
            EXPECT_EQ(error, expected) << name;
        }
    }
}

TEST(TIconFileHeader, ReadsAClassicIconWithItsImages) {
    const auto file = test::TestData("ico/valid/bmp-24bpp-mask.ico");
    PIXVANE_REQUIRE_TESTDATA(file);
    TFileStream stream(file.string(), TFileStream::Mode::OpenRead);
    TIconFileHeader header;
    header.LoadFromStream(stream);
    ASSERT_GE(header.idCount, 1);
    EXPECT_EQ(header.Images[0]->Header.biBitCount, 24);
    // The height covers colour rows and mask rows, hence the half.
    EXPECT_EQ(header.Images[0]->XorSize, AlignedRowSize(header.Images[0]->Header.biWidth, 24) *
                                              header.Images[0]->Header.biHeight / 2);
}

TEST(TIconFileHeader, AddIconStopsAtTheFormatsLimit) {
    TIconFileHeader header;
    // Sets the count alone, without 65535 real entries. It is the largest value a 16-bit count
    // holds, so one more would wrap to 0.
    header.idCount = 65535;
    EXPECT_THROW(header.AddIcon(), std::runtime_error);
}

}  // namespace
}  // namespace pixvane

namespace pixvane {
namespace {

// Inputs that once broke a reader (or the program), kept by name; each
// has its outcome here: refused in order with its message, or read ("").
TEST(Regressions, KeptInputsAreRefusedCleanly) {
    const std::filesystem::path folder = std::filesystem::path(PIXVANE_SOURCE_DIR) / "tests" / "regressions";
    const std::map<std::string, std::string> expected{
        {"empty-file.ico", "Stream read error"},
        // Names the library once read as a list of files.
        {"crash [1].png", "Invalid PNG picture: not a PNG file"},
        {"msl [1].png", "Invalid PNG picture: not a PNG file"},
        // A chunk claiming 2 GB, refused before it is allocated.
        {"huge-chunk.png", "Invalid PNG picture: the file ends before the picture does"},
        // A chunk whose CRC lies past the end, which the chunk walk once read beyond.
        {"chunk-past-end.png", "Invalid PNG picture: the file ends before the picture does"},
        // Valid: 12 megapixels in 1.5 KB, which a bound on expanded rows refused.
        {"bilevel-4000x3000.png", ""},
    };
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
        const std::string name = file.path().filename().string();
        const auto bytes = test::ReadBytes(file.path().string());
        // Stays empty when the file is read without an exception, which is what the table's ""
        // stands for.
        std::string error;
        try {
            if (file.path().extension() == ".ico") {
                TMemoryStream stream(bytes);
                TIconFileHeader().LoadFromStream(stream);
            } else if (file.path().extension() == ".png") {
                // With round brackets this would declare a new variable named bytes instead of
                // decoding the picture; the braces make it a temporary.
                TPngImage{bytes};
            } else {
                TBitmap{bytes};
            }
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        const auto it = expected.find(name);
        // Stops the whole test at the first file without an entry, since the next line reads
        // through the iterator.
        ASSERT_NE(it, expected.end()) << name << " is kept without its expected outcome";
        EXPECT_EQ(error, it->second) << name;
    }
}

}  // namespace
}  // namespace pixvane
