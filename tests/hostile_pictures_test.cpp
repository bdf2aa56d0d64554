// Pictures made to hurt: what they may cost, and what the user is told.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <sys/wait.h>

#include <fstream>
#include <set>

#include "common/Files.h"
#include "support/WindowSupport.h"

namespace pixvane {
namespace {

namespace fs = std::filesystem;

void PutChunk(std::vector<std::uint8_t>& png, const char* type, const std::vector<std::uint8_t>& data) {
    auto put32 = [&png](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) png.push_back(std::uint8_t(v >> shift));
    };
    put32(static_cast<std::uint32_t>(data.size()));
    const std::size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    put32(static_cast<std::uint32_t>(crc32(0, png.data() + start, static_cast<uInt>(png.size() - start))));
}

std::vector<std::uint8_t> Deflate(const std::vector<std::uint8_t>& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::vector<std::uint8_t> out(size);
    compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 9);
    out.resize(size);
    return out;
}

// A 16 x 16 RGBA picture, with a compressed comment of `commentBytes`
// letters before its pixels when asked: a small file that inflates to
// hundreds of megabytes in a reader that keeps the text.
std::vector<std::uint8_t> SmallPng(std::size_t commentBytes) {
    std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    PutChunk(png, "IHDR", {0, 0, 0, 16, 0, 0, 0, 16, 8, 6, 0, 0, 0});
    if (commentBytes) {
        std::vector<std::uint8_t> text{'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
        const auto packed = Deflate(std::vector<std::uint8_t>(commentBytes, 'A'));
        text.insert(text.end(), packed.begin(), packed.end());
        PutChunk(png, "zTXt", text);
    }
    std::vector<std::uint8_t> raw;
    for (int y = 0; y < 16; ++y) {
        raw.push_back(0);
        for (int x = 0; x < 16; ++x) raw.insert(raw.end(), {std::uint8_t(16 * x), std::uint8_t(16 * y), 200, std::uint8_t(x * y)});
    }
    PutChunk(png, "IDAT", Deflate(raw));
    PutChunk(png, "IEND", {});
    return png;
}

// A comment that inflates to 200 MB costs neither memory nor a changed
// pixel: the icon is the one of the same picture without it.
TEST(HostilePictures, AMetadataBombCostsWhatThePictureCosts) {
    test::TempDir dir;
    const std::string clean = dir.File("clean.png"), bomb = dir.File("bomb.png");
    test::WriteBytes(clean, SmallPng(0));
    test::WriteBytes(bomb, SmallPng(200u << 20));
    ASSERT_LT(fs::file_size(bomb), 300000u);
    const test::Result plain = test::Pixvane({"icon", clean, "-o", dir.File("clean.ico")});
    const test::Result hostile = test::Pixvane({"icon", bomb, "-o", dir.File("bomb.ico")}, 20);
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(hostile.status, 0) << hostile.err;
    EXPECT_EQ(test::ReadBytes(dir.File("bomb.ico")), test::ReadBytes(dir.File("clean.ico")));
    EXPECT_LT(hostile.peakKilobytes, plain.peakKilobytes * 11 / 10 + 4096)
        << "clean " << plain.peakKilobytes << " KB, with the comment " << hostile.peakKilobytes << " KB";
}

struct HostileWindowTest : test::WindowFixture {};

// libjpeg skips stray bytes and decodes the clean pixels: that warning
// loses nothing. A truncated JPEG still comes back as half a picture, and
// is refused.
TEST_F(HostileWindowTest, HarmlessWarningsLoadDamagingOnesDoNot) {
    const std::string clean = dir.File("clean.jpg");
    ASSERT_EQ(test::RunConvert("-seed 1 -size 64x48 plasma: '" + clean + "'"), 0);
    const auto bytes = test::ReadBytes(clean);
    const std::vector<std::uint8_t> dqt{0xff, 0xdb};
    const auto at = std::search(bytes.begin(), bytes.end(), dqt.begin(), dqt.end());
    ASSERT_NE(at, bytes.end());
    std::vector<std::uint8_t> stray(bytes.begin(), at);
    stray.insert(stray.end(), {0, 0});
    stray.insert(stray.end(), at, bytes.end());
    test::WriteBytes(dir.File("stray.jpg"), stray);
    LoadSource(dir.File("stray.jpg"));
    const auto shown = test::MagickRgba(Work("tmpload.png"));
    LoadSource(clean);
    EXPECT_EQ(shown, test::MagickRgba(Work("tmpload.png")));

    test::WriteBytes(dir.File("cut.jpg"), std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + bytes.size() * 2 / 3));
    ui->answers.push_back(dir.File("cut.jpg"));
    form->Run([this] { form->ButtonLoadImageClick(); });
    ASSERT_EQ(ui->errors.size(), 1u);
    EXPECT_EQ(ui->errors[0].toStdString(), "Premature end of JPEG file `" + dir.File("cut.jpg") + "'");
}

TEST_F(HostileWindowTest, RunningOutOfMemoryIsSaidSo) {
    form->Run([] { throw std::bad_alloc(); });
    ASSERT_EQ(ui->errors.size(), 1u);
    EXPECT_EQ(ui->errors[0], "Out of memory.");
}

// What a killed run left in a folder: gone when no process of that number
// runs any more; this run's own, a running process's and other files stay.
TEST(Leftovers, OnlyThoseOfEndedRunsAreRemoved) {
    test::TempDir dir;
    const std::string mine = ".pixvane-" + std::to_string(getpid()) + "-1-tmp.png";
    const std::string running = ".pixvane-1-2-tmp.png";  // init never ends
    pid_t ended = 0;
    if ((ended = ::fork()) == 0) ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    const std::string dead = ".pixvane-" + std::to_string(ended) + "-3-tmpdest48_7.png";
    const std::string deadFolder = ".pixvane-" + std::to_string(ended) + "-Ab12Cd";
    for (const std::string& name : {mine, running, dead, std::string("tmp.png"), std::string(".pixvane-x-1")})
        test::WriteBytes(dir.File(name), {1});
    fs::create_directory(dir.File(deadFolder));
    test::WriteBytes(dir.File(deadFolder + "/picture.html"), {1});
    RemoveLeftovers(dir.Path().string());
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.Path())) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{mine, running, "tmp.png", ".pixvane-x-1"}));
}

}  // namespace
}  // namespace pixvane
