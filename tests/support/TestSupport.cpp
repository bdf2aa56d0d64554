/*
 * Gives the tests temporary folders, child processes, test pictures and readers of icon data. Runs
 * of the program all pass through RunPixvane, which sends output to a TempDir of its own, or
 * standard error to a pseudo-terminal, and gathers everything in a Result. Picture helpers build
 * shell commands for RunConvert and Capture with file names in single quotes, so a name must not
 * contain one. The icon helpers at the end read slots pixel by pixel, compare decoded RGBA, and
 * take an .ico file apart from its raw bytes.
 */
#include "platform/FileStream.h"
#include "support/TestSupport.h"

#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string_view>

namespace pixvane::test {

TempDir::TempDir() {
    // Made exclusively: a folder of that name cannot already exist.
    std::string pattern = (fs::temp_directory_path() / "pixvane-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so the path is taken from the pattern only
    // after the call.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
    path_ = pattern;
}

TempDir::~TempDir() {
    // Owner rights come back first, since a test may have locked the folder and entries cannot be
    // removed from a folder without write permission. The error_code overloads keep the destructor
    // from throwing.
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

fs::path TestData(const std::string& relative) {
    fs::path root(PIXVANE_TESTDATA);
    // Only the root is checked here; a file absent below it still gives a non-empty path.
    if (!fs::exists(root)) return {};
    return root / relative;
}

std::vector<std::uint8_t> ReadBytes(const std::string& file) { return ReadWholeFile(file); }
// In place, as a plain program writes: links stay shared.
void WriteBytes(const std::string& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Flushing here brings out a failed open or a full disk, which the stream's destructor would
    // swallow.
    if (!out.flush()) throw std::runtime_error("cannot write " + file);
}

int RunConvert(const std::string& arguments) {
    const std::string command = "convert " + arguments + " 2>/dev/null";
    const int status = std::system(command.c_str());
    // The shell's own status: nonzero also when convert is not installed, -1 when a signal ended
    // the shell.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Capture(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    // Appended by count, so zero bytes in binary output survive. The command's exit status is
    // dropped: a failed command just gives whatever it printed.
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
    pclose(pipe);
    return output;
}

std::vector<std::uint8_t> MagickRgba(const std::string& file) {
    // Raw samples without a header, four bytes a pixel: an 80 x 60 picture gives 19200 bytes.
    const std::string raw = Capture("convert '" + file + "' -depth 8 rgba:- 2>/dev/null");
    return {raw.begin(), raw.end()};
}

namespace {

Result RunPixvane(const std::vector<std::string>& arguments, int cpuSeconds,
                  const std::map<std::string, std::string>& environment, bool errorOnTerminal,
                  const std::function<bool(const std::string&)>& interruptWhen = {}) {
    TempDir capture;
    const std::string out = capture.File("out"), err = capture.File("err");
    // The arguments and environment made before the fork (see RunTestsAgain).
    std::vector<std::string> settings;
    for (const auto& [name, value] : environment) settings.push_back(name + "=" + value);
    // Inherited entries that the caller sets again are left out, so that no name appears twice in
    // the child's environment.
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "QT_QPA_PLATFORM" ||
            environment.count(std::string(name)))
            continue;
        envp.push_back(*e);
    }
    // These are pointers into the strings of settings, which must not grow or change from here
    // until the fork.
    for (std::string& setting : settings) envp.push_back(setting.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(PIXVANE_BINARY)};
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Close-on-exec covers this descriptor but not the copies dup2 makes, so the program gets the
    // file as descriptor 1 alone.
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    int errFd = -1, terminal = -1;
    if (!errorOnTerminal) errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    else if (::openpty(&terminal, &errFd, nullptr, nullptr, nullptr) != 0) errFd = terminal = -1;
    const pid_t child = ::fork();
    if (child == 0) {
        // Both this limit and the alarm survive execve, so they bind the program itself. With 300
        // CPU seconds the alarm comes after 300 * 4 + 30 = 1230 seconds.
        const rlimit cpu{rlim_t(cpuSeconds), rlim_t(cpuSeconds)};
        ::setrlimit(RLIMIT_CPU, &cpu);
        // A run that waits on something (a pipe, say) ends too.
        ::alarm(unsigned(cpuSeconds) * 4 + 30);
        // 126 tells that the output could not be set up, 127 that the program could not be
        // started. _exit skips the exit handlers and buffers copied from the test process.
        if (outFd < 0 || errFd < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) ::_exit(126);
        ::execve(PIXVANE_BINARY, argv.data(), envp.data());
        ::_exit(127);
    }
    if (outFd >= 0) ::close(outFd);
    // Needed for the loop below to end: while the parent held the terminal side open, reading
    // would go on waiting after the child had gone.
    if (errFd >= 0) ::close(errFd);
    Result result;
    if (terminal >= 0) {
        // Read as the run writes: a terminal holds only a few kilobytes.
        char buffer[4096];
        bool interrupted = false;
        // Ends on 0 or on an error other than EINTR; Linux reports EIO once the last holder of the
        // terminal side has closed it.
        for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);) {
            if (n > 0) result.err.append(buffer, std::size_t(n));
            // The condition sees all the text so far, not just the last piece, and is no longer
            // asked once a signal was sent. The child has not been waited for yet, so its process
            // number cannot belong to another process.
            if (!interrupted && interruptWhen && interruptWhen(result.err)) interrupted = ::kill(child, SIGINT) == 0;
        }
        ::close(terminal);
    }
    int status = 0;
    // wait4 reports the usage of this one child, so earlier and larger runs do not show in its
    // peak memory.
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Read only after the wait, when the program has finished writing.
    const auto o = ReadBytes(out);
    result.out.assign(o.begin(), o.end());
    if (terminal < 0) {
        const auto e = ReadBytes(err);
        result.err.assign(e.begin(), e.end());
    }
    result.peakKilobytes = usage.ru_maxrss;
    return result;
}

}  // namespace

Result Pixvane(const std::vector<std::string>& arguments, int cpuSeconds,
               const std::map<std::string, std::string>& environment) {
    return RunPixvane(arguments, cpuSeconds, environment, false);
}

Result PixvaneOnTerminal(const std::vector<std::string>& arguments,
                         const std::function<bool(const std::string&)>& interruptWhen) {
    return RunPixvane(arguments, 300, {}, true, interruptWhen);
}

int RunTestsAgain(const std::string& filter, const char* variable, const std::string& value, bool asNobody) {
    // Everything made before the fork: another thread may hold a lock of
    // the allocator or of the environment at that instant, which the child
    // would wait on for ever.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // Lets the filter name tests that are disabled in an ordinary run.
    const std::string argument = "--gtest_filter=" + filter, also = "--gtest_also_run_disabled_tests";
    const std::string setting = std::string(variable) + "=" + value;
    // The comparison takes in the "=": for a variable AB it covers three characters, so "AB=1" is
    // dropped and "ABC=1" stays.
    std::vector<char*> environment;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, setting.c_str(), std::strlen(variable) + 1) != 0) environment.push_back(*e);
    environment.push_back(const_cast<char*>(setting.c_str()));
    environment.push_back(nullptr);
    char* const arguments[] = {const_cast<char*>(self.c_str()), const_cast<char*>(also.c_str()),
                               const_cast<char*>(argument.c_str()), nullptr};
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, because a process that has given up root may no longer change it.
        // GoogleTest itself ends with 0 or 1, which keeps 3 and 4 distinct.
        if (asNobody && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        ::execve(self.c_str(), arguments, environment.data());
        ::_exit(4);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::map<std::string, std::string>& MalformedIconReaderErrors() {
    static const std::map<std::string, std::string> errors{
        {"Bad_smile-incorrect-image-length.ico", "Range check error"},
        {"bad-header.ico", "Stream read error"},
        {"bug776040.ico", "Stream read error"},
        {"crash-981fee302fe0fc543ee48292cc3d6ace7e97e633.ico", "Integer overflow"},
        {"crash.ico", "Integer overflow"},
        {"decompression_bomb.ico", "Range check error"},
        {"hopper_unexpected.ico", ""},
        {"invalid.1.ico", ""},  // its compressed bitmap is refused when drawn
        {"invalid.3.ico", "Stream read error"},
        {"lenient-bpp.ico", ""},
        {"oom-0d0085eb7f66ea55d9119206235cd29e089b9140.ico", ""},  // its PNG is refused when drawn
        {"truncated_mask_32bpp.ico", ""},
    };
    return errors;
}

std::string MakeLogo(const std::string& file, int size) {
    // A blue disc with a soft edge on a fully transparent background.
    const std::string s = std::to_string(size);
    // The circle is given by its centre and a point on its edge: for size 64 these are 32,32 and
    // 32,8, a radius of 24.
    const std::string c = std::to_string(size / 2);
    if (RunConvert("-size " + s + "x" + s + " xc:none -fill 'rgba(30,90,220,1)' -draw 'circle " + c + "," + c + " " +
                   c + "," + std::to_string(size / 2 - size * 3 / 8) + "' -blur 0x1 '" + file + "'") != 0)
        throw std::runtime_error("cannot make the test logo");
    return file;
}

std::string MakePhoto(const std::string& file, int width, int height) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    // The fixed seed makes the plasma repeatable; the plain gradient is tried only when that
    // command fails.
    if (RunConvert("-seed 7 -size " + size + " plasma:fractal '" + file + "'") != 0 &&
        RunConvert("-size " + size + " gradient:orange-navy '" + file + "'") != 0)
        throw std::runtime_error("cannot make the test photo");
    return file;
}

}  // namespace pixvane::test

#include "support/IconCheck.h"

namespace pixvane::test {

Rgba SlotColor(const TPngImage& png, int x, int y) {
    const auto row = png.ColorRow(y);
    const int bits = png.BitsPerPixel();
    Rgba color;
    // A picture without alpha counts as fully opaque.
    color.a = png.HasAlpha() ? png.AlphaRow(y)[x] : 255;
    if (bits == 24) {
        color.b = row[3 * x], color.g = row[3 * x + 1], color.r = row[3 * x + 2];
        return color;
    }
    // Palette indices are packed with the leftmost pixel in the highest bits. At 4 bits, x = 3
    // starts at bit 12: byte 1, shift 8 - 4 - 4 = 0, the low half. At 1 bit, x = 10 takes byte 1
    // with shift 5.
    const int bit = x * bits;
    const unsigned index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
    const auto table = png.ColorTable();
    // Table entries are four bytes, blue first; the fourth is not used.
    color.b = table[4 * index], color.g = table[4 * index + 1], color.r = table[4 * index + 2];
    return color;
}

std::string FirstDifference(int size, const std::vector<std::uint8_t>& rgba,
                            const std::function<Rgba(int x, int y)>& expected) {
    // Checked first, as the indexing below relies on exactly four bytes for each pixel.
    if (rgba.size() != std::size_t(size) * size * 4) return "size differs";
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const std::uint8_t* p = &rgba[(std::size_t(y) * size + x) * 4];
            const Rgba seen{p[0], p[1], p[2], p[3]}, want = expected(x, y);
            // Alpha is compared first, so past that point testing want.a alone tells that both
            // pixels are visible.
            if (seen.a != want.a || (want.a != 0 && !(seen == want)))
                return "pixel " + std::to_string(x) + "," + std::to_string(y) + " differs";
        }
    }
    return "";
}

// The leftmost pixel is the highest bit: x = 10 tests 0x20 in byte 1.
bool SlotMask(const TBitmap& mask, int x, int y) { return mask.ScanLine(y)[x / 8] & (0x80 >> (x % 8)); }

TIconFileHeader ReadIcon(const std::string& file) {
    TFileStream stream(file, TFileStream::Mode::OpenRead);
    TIconFileHeader header;
    header.LoadFromStream(stream);
    return header;
}

std::vector<StoredImage> StoredImages(const std::vector<std::uint8_t>& ico) {
    // Little-endian read from the highest byte down: the bytes 01 02 give 0x0201, or 513.
    auto le = [&ico](std::size_t at, int bytes) {
        if (at + bytes > ico.size()) throw std::runtime_error("the icon ends early");
        std::uint32_t value = 0;
        for (int i = bytes - 1; i >= 0; --i) value = value << 8 | ico[at + i];
        return value;
    };
    std::vector<StoredImage> images;
    for (std::uint32_t i = 0, count = le(4, 2); i < count; ++i) {
        // A 6-byte header with the count at offset 4, then 16 bytes an entry: entry 1 starts at
        // 22.
        const std::size_t entry = 6 + 16 * i;
        StoredImage image;
        // A stored size of 0 means 256, which does not fit in a byte.
        image.width = ico.at(entry) ? ico[entry] : 256;
        image.height = ico.at(entry + 1) ? ico[entry + 1] : 256;
        image.bits = int(le(entry + 6, 2));
        const std::uint32_t length = le(entry + 8, 4), offset = le(entry + 12, 4);
        // Widened before adding, so that two large 32-bit values do not wrap round and pass.
        if (std::size_t(offset) + length > ico.size()) throw std::runtime_error("an image lies beyond the icon");
        image.block.assign(ico.begin() + offset, ico.begin() + offset + length);
        image.png = length >= 4 && image.block[1] == 'P' && image.block[2] == 'N' && image.block[3] == 'G';
        images.push_back(std::move(image));
    }
    return images;
}

}  // namespace pixvane::test
