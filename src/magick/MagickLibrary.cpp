#include "magick/MagickLibrary.h"

#include "magick/MagickApi.h"


#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/Files.h"
#include "platform/Leftovers.h"
#include "core/ShownNames.h"
#include "magick/MagickHandles.h"
#include "magick/PixelMemory.h"
#include "picture/PngImage.h"

namespace pixvane {

namespace {

// Damage warnings that lose nothing: libjpeg skips the stray bytes and
// decodes exactly the pixels of the clean file.
bool Harmless(const ExceptionInfo* exception) {
    return exception->reason && std::strstr(exception->reason, "extraneous bytes before marker");
}

// An error, or a warning that the picture is damaged (a truncated file
// comes back as a warning with half a picture).
bool Fails(const ExceptionInfo* exception) {
    return exception->severity >= ErrorException ||
           (exception->severity == CorruptImageWarning && !Harmless(exception));
}

// "reason `file'", without the library's source location.
std::string Describe(const ExceptionInfo* exception) {
    std::string text = exception->reason ? exception->reason : "";
    if (exception->description && *exception->description) text += std::string(" ") + exception->description;
    if (const auto at = text.find(" @ "); at != std::string::npos) text.erase(at);
    return WithShownNames(text);
}

}  // namespace

namespace {

const ExceptionInfo* FirstFailing(ExceptionInfo* exception) {
    auto* list = static_cast<LinkedListInfo*>(exception->exceptions);
    if (list) {
        ResetLinkedListIterator(list);
        while (auto* p = static_cast<const ExceptionInfo*>(GetNextValueInLinkedList(list)))
            if (Fails(p)) return p;
    }
    return Fails(exception) ? exception : nullptr;
}

}  // namespace

std::string DescribeFailure(ExceptionInfo* exception) {
    const ExceptionInfo* failing = FirstFailing(exception);
    return failing ? Describe(failing) : "";
}

ExceptionType FailureType(ExceptionInfo* exception) {
    const ExceptionInfo* failing = FirstFailing(exception);
    return failing ? failing->severity : UndefinedException;
}

namespace {

bool IsResourceFailure(const std::string& message) {
    for (const char* text : {"memory allocation failed", "cache resources exhausted", "width or height exceeds limit",
                             "pixel cache allocation failed", "resource limit"})
        if (message.find(text) != std::string::npos) return true;
    return false;
}

std::string Bytes(MagickSizeType bytes) {
    if (bytes == MagickResourceInfinity) return "unlimited";
    if (bytes >= (MagickSizeType(1) << 30) && bytes % (MagickSizeType(1) << 30) == 0)
        return std::to_string(bytes >> 30) + " GiB";
    return std::to_string(bytes >> 20) + " MiB";
}

// The picture's size from its header; none where it cannot be read.
std::optional<std::pair<std::size_t, std::size_t>> PictureSize(const std::string& file) {
    const TImageInfoRef info(AcquireImageInfo());
    const TException exception;
    CopyMagickString(info->filename, file.c_str(), MaxTextExtent);
    if (const TImageListRef image{PingImage(info.get(), exception.get())}) return std::make_pair(image->columns, image->rows);
    return std::nullopt;
}

std::string ResourceExplanation(const std::optional<std::pair<std::size_t, std::size_t>>& size) {
    const std::string of = size ? " of " + std::to_string(size->first) + " x " + std::to_string(size->second) + " pixels" : "";
    return ": the picture" + of + " needs more than ImageMagick's resource limits allow (memory " +
           Bytes(GetMagickResourceLimit(MemoryResource)) + ", map " + Bytes(GetMagickResourceLimit(MapResource)) +
           ", disk " + Bytes(GetMagickResourceLimit(DiskResource)) +
           "); they are set in ImageMagick's policy.xml (" + magick::PolicyFile() + " on Debian)";
}

}  // namespace

std::string ExplainResourceFailure(const std::string& message, const std::string& picture) {
    // A disk-kept picture in a full temporary folder.
    if (message.find("pixel cache") != std::string::npos &&
        message.find(std::strerror(ENOSPC)) != std::string::npos)
        return TemporaryFolderFull();
    if (!IsResourceFailure(message) || message.find("policy.xml") != std::string::npos) return message;
    return message + ResourceExplanation(PictureSize(picture));
}

bool Pingable(const std::string& picture) { return PictureSize(picture).has_value(); }

std::string BeyondPolicySize(const std::string& picture) {
    // A PNG's size from its own header (of the file without the scene a
    // list reads it by, "input.png[0]"): the library's reader refuses it
    // before it says anything.
    std::string file = picture;
    if (const auto scene = file.rfind('['); scene != std::string::npos && file.back() == ']' && PathKind(file) == TPathKind::Missing)
        file.erase(scene);
    auto size = PngHeaderSize(FileHead(file, 24));
    if (!size) size = PictureSize(picture);
    if (!size) return "";
    const MagickSizeType width = GetMagickResourceLimit(WidthResource), height = GetMagickResourceLimit(HeightResource);
    const bool wide = size->first > width, tall = size->second > height;
    if (!wide && !tall) return "";
    return "the picture is " + std::to_string(size->first) + " x " + std::to_string(size->second) + " pixels, " +
           (wide ? "wider" : "taller") + " than ImageMagick's policy allows (" +
           std::to_string(wide ? width : height) + " pixels); its limits are set in its policy.xml (" +
           magick::PolicyFile() + " on Debian)";
}

bool BeyondResourceLimits(const std::string& picture) {
    const auto size = PictureSize(picture);
    if (!size) return false;
    const double pixels = double(size->first) * double(size->second) * magick::CachedPixelBytes;
    return pixels > double(GetMagickResourceLimit(MemoryResource)) + double(GetMagickResourceLimit(DiskResource));
}

std::string ExplainUnreadable(const std::string& message, const std::string& picture) {
    // Some readers give up without a word when the pixels cannot have room:
    // the header tells whether memory and disk together could hold them.
    const auto size = PictureSize(picture);
    if (!size) return message;
    const double pixels = double(size->first) * double(size->second) * magick::CachedPixelBytes;
    const double room =
        double(GetMagickResourceLimit(MemoryResource)) + double(GetMagickResourceLimit(DiskResource));
    return pixels > room ? message + ResourceExplanation(size) : message;
}

// Version 6 cannot be set up again once torn down, so the library stays set
// up until the process ends.
void EnsureMagickLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        KeepPixelsOnLargePages();
        if (IsMagickWandInstantiated() == MagickFalse) MagickWandGenesis();
        // The library's own temporary files (a drawing's delegate, say) go
        // into the process's private folder, which goes when it does.
        const TException exception;
        SetImageRegistry(StringRegistryType, "temporary-path", PrivateFolder().c_str(), exception.get());
        // Readers that can reach other files, the network or the library's
        // drawing commands from what a user's file holds are off, whatever
        // the system's policy says: SVG drawings go to librsvg instead, with
        // nothing outside the drawing reachable. "@" lists of files too.
        SetMagickSecurityPolicy(
            "<policymap>"
            "<policy domain=\"coder\" rights=\"write\" pattern=\"{SVG,SVGZ,MSVG,RSVG,MVG,TEXT,MSL}\"/>"
            "<policy domain=\"coder\" rights=\"none\" "
            "pattern=\"{URL,HTTP,HTTPS,FTP,EPHEMERAL,VID,TILE,FD,CAPTION,LABEL,PANGO,X,SCREENSHOT,CLIPBOARD,PWP}\"/>"
            "<policy domain=\"path\" rights=\"none\" pattern=\"@*\"/>"
            "</policymap>",
            exception.get());
    });
}

void ForgetRegistered(const std::string& name) { DeleteImageRegistry(name.c_str()); }

TOneLibraryThread::TOneLibraryThread() {
    EnsureMagickLibrary();
    previous_ = GetMagickResourceLimit(ThreadResource);
    SetMagickResourceLimit(ThreadResource, 1);
}

TOneLibraryThread::~TOneLibraryThread() { SetMagickResourceLimit(ThreadResource, previous_); }

}  // namespace pixvane
