// Shared helpers of the tests: temporary folders, test data, ImageMagick's
// own command line, the program run as a child process, test pictures.
// Needs no widgets (support/WindowSupport.h has the window's helpers).
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "picture/Picture.h"

namespace pixvane::test {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const fs::path& Path() const { return path_; }
    std::string File(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

// ../shared/testdata/<relative>, or an empty path when the folder is absent.
fs::path TestData(const std::string& relative);
#define PIXVANE_REQUIRE_TESTDATA(path)                                                        \
    if ((path).empty() || !std::filesystem::exists(path))                                     \
    GTEST_SKIP() << "public test data not found beside the project (../shared/testdata); " \
                    "skipped"

std::vector<std::uint8_t> ReadBytes(const std::string& file);
void WriteBytes(const std::string& file, const std::vector<std::uint8_t>& bytes);

// Runs ImageMagick's convert command line; returns its exit status.
int RunConvert(const std::string& arguments);
// A command's standard output.
std::string Capture(const std::string& command);
// ImageMagick's own reading of a file (or "file[n]"): RGBA, 8 bits a sample.
std::vector<std::uint8_t> MagickRgba(const std::string& file);

// What a run of the program gave: exit status (-1 when killed), standard
// output and error, and its peak resident memory.
struct Result {
    int status = -1;
    std::string out, err;
    long peakKilobytes = 0;
};
// Runs the program with these arguments in a child process, with no display
// in its environment, and waits for it. Its CPU time is capped at
// cpuSeconds, its wall time at four times that and half a minute (a run
// that loops or waits is killed, not waited for).
// `environment` is set in the child after that.
Result Pixvane(const std::vector<std::string>& arguments, int cpuSeconds = 300,
               const std::map<std::string, std::string>& environment = {});
// The same with its standard error on a terminal of its own (a pseudo-
// terminal), all it wrote there in `err`; interrupted (SIGINT, as Ctrl+C
// does) once `interruptWhen` says so of what it wrote so far.
Result PixvaneOnTerminal(const std::vector<std::string>& arguments,
                         const std::function<bool(const std::string&)>& interruptWhen = {});

// Runs this test program again in a child process, on the tests `filter`
// names, with `variable` set to `value`, as the user "nobody" when asked
// (root only). Its exit status; 3 when it could not become nobody.
int RunTestsAgain(const std::string& filter, const char* variable, const std::string& value, bool asNobody = false);

// What the icon reader says of each malformed public sample ("" when it
// reads the file: a few inconsistent files hold nothing it cannot take).
const std::map<std::string, std::string>& MalformedIconReaderErrors();

// Pictures made for tests.
std::string MakeLogo(const std::string& file, int size = 64);  // RGBA, soft transparent edges
std::string MakePhoto(const std::string& file, int width = 80, int height = 60);  // opaque JPEG-like

}  // namespace pixvane::test
