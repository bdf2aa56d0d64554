/*
 * Finds out whether an ImageMagick writer works by having a forked child write a tiny image, so
 * that a crash ends the child and not the program. The verdict travels as text, empty when no
 * failure was seen, and is kept per format for the life of the process. Formats listed without
 * write support are refused before any trial.
 */
#include "WriterCheck.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wand/MagickWand.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include "common/Files.h"
#include "conversion/MagickGeneral.h"
#include "conversion/MagickHandles.h"
#include "conversion/MagickLibrary.h"

namespace pixvane {

namespace {

// Gives the upper-case extension: "photo.jpg" gives "JPG", while "photo", "photo." and ".png" give
// an empty string.
std::string FormatOf(const std::string& fileName) {
    const std::string name = std::filesystem::path(fileName).filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
    std::string format = name.substr(dot + 1);
    for (char& c : format) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return format;
}

}  // namespace

// The library must be initialised before this call, as the child uses the state it inherits. The
// probe's extension is what selects the writer. The child leaves by _exit, so the parent's exit
// handlers and buffered output are not run twice.
std::string WriterFailure(const std::string& format) {
    const std::string probe = PrivateFolder() + "writer-check." + format;
    const pid_t child = ::fork();
    if (child == 0) {
        // The loader's own complaint ("symbol lookup error") is not the
        // user's business: the parent says what happened.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::alarm(20);
        const TException exception;
        const TImageInfoRef info(AcquireImageInfo());
        MagickPixelPacket white;
        GetMagickPixelPacket(nullptr, &white);
        white.red = white.green = white.blue = QuantumRange;
        Image* image = NewMagickImage(info.get(), 2, 1, &white);
        if (!image) ::_exit(1);
        std::strncpy(image->filename, probe.c_str(), sizeof image->filename - 1);
        WriteImage(info.get(), image);
        ::_exit(0);
    }
    if (child < 0) return "";
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Cleaning up is the parent's task, because a crashed child cannot do it; some writers leave
    // numbered files instead of the named one.
    RemoveFileQuietly(probe);
    for (const auto& side : SceneFiles(probe)) RemoveFileQuietly(side);
    if (WIFSIGNALED(status)) return std::string("it crashes: ") + strsignal(WTERMSIG(status));
    // 127 is the status the dynamic loader exits with when a symbol cannot be resolved.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return "it needs a part of the library this build lacks";
    return "";
}

void RequireWorkingWriter(const std::string& fileName) {
    const std::string format = FormatOf(fileName);
    if (format.empty()) return;
    // The table's read-only formats are not written, but for the icon
    // file, whose export Pixvane checks itself (one image, at most 256
    // pixels a side) and reads back.
    for (const auto& item : FilterItems)
        if (format == item.Name && std::strchr(item.Mode, 'W') == nullptr && format != "ICO")
            throw std::runtime_error("ImageMagick cannot write " + format + " files");
    static std::mutex mutex;
    static std::map<std::string, std::string> tried;
    // Held during the trial too, so a second thread asking for the same format waits and then
    // reads the verdict instead of forking again.
    std::lock_guard lock(mutex);
    if (!tried.count(format)) {
        EnsureMagickLibrary();
        tried[format] = WriterFailure(format);
    }
    if (!tried[format].empty())
        throw std::runtime_error("ImageMagick's " + format + " writer fails on this system (" + tried[format] +
                                 "); choose another format");
}

}  // namespace pixvane
