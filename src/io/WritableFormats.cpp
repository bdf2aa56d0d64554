#include "platform/Files.h"
#include "io/WritableFormats.h"

#include "magick/MagickApi.h"

#include <cctype>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "conversion/MagickGeneral.h"
#include "magick/MagickHandles.h"
#include "magick/MagickLibrary.h"
#include "magick/WriterTrial.h"

namespace pixvane {

std::string FormatOfName(const std::string& fileName) {
    const std::string name = NameOf(PathOf(fileName).filename());
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
    std::string format = name.substr(dot + 1);
    for (char& c : format) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return format;
}

void RequireWritableFormat(const std::string& fileName) {
    const std::string format = FormatOfName(fileName);
    if (format.empty()) return;
    EnsureMagickLibrary();
    const MagickInfo* info = GetMagickInfo(format.c_str(), TException().get());
    // Writers that show, print or drop the picture, or write something
    // other than a picture of that format, make no file of it.
    static const std::set<std::string> noFile{"CLIPBOARD", "EPHEMERAL", "FD",   "HISTOGRAM", "MPR", "MPRI",
                                              "MVG",       "NULL",      "PRINT", "SCAN",     "SHOW", "WIN", "X"};
    if (!info || !info->encoder || noFile.count(format))
        throw std::runtime_error("ImageMagick cannot write " + format + " files");
}

void RequireWorkingWriter(const std::string& fileName) {
    const std::string format = FormatOfName(fileName);
    if (format.empty()) return;
    // The table's read-only formats are not written, but for the icon
    // file, whose export Pixvane checks itself (one image, at most 256
    // pixels a side) and reads back.
    for (const auto& item : FilterItems)
        if (format == item.Name && std::strchr(item.Mode, 'W') == nullptr && format != "ICO")
            throw std::runtime_error("ImageMagick cannot write " + format + " files");
    static std::mutex mutex;
    static std::map<std::string, std::string> tried;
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
