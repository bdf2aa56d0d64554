#include "magick/WriterTrial.h"

#include "magick/MagickApi.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/Files.h"
#include "platform/Leftovers.h"
#include "platform/Process.h"

namespace pixvane {

namespace {

constexpr char Trial[] = "writer-check";

// In the process WriterFailure starts: writes a two-pixel picture to the
// file its argument names, with the writer its extension names, and ends
// before anything else of the program runs.
[[maybe_unused]] const bool writerTrial = [] {
    const std::string probe = ArgumentOfTask(Trial);
    if (probe.empty()) return false;
    EndProcessAfter(20);
    // Writers that put side files in the current folder (a web page's map)
    // put them beside the probe.
    if (EnterFolder(NameOf(PathOf(probe).parent_path())) != 0) EndProcessNow(1);
    MagickCoreGenesis(nullptr, MagickFalse);
    ImageInfo* info = AcquireImageInfo();
    ExceptionInfo* exception = AcquireExceptionInfo();
    Image* image = magick::NewWhitePicture(info, 2, 1, exception);
    if (!image) EndProcessNow(1);
    CopyMagickString(image->filename, probe.c_str(), MaxTextExtent);
    magick::WritePicture(info, image, exception);
    EndProcessNow(0);
}();

}  // namespace

std::string WriterFailure(const std::string& format) {
    const std::string probe = PrivateFolder() + Trial + "." + format;
    const std::string failure = RunSelfAsTask(Trial, probe);
    // The probe and whatever its writer put beside it.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(PathOf(PrivateFolder()), error))
        if (NameOf(entry.path().filename()).rfind(Trial, 0) == 0) RemoveFileQuietly(NameOf(entry.path()));
    return failure;
}

}  // namespace pixvane
