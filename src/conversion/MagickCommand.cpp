#include "MagickCommand.h"

#include <wand/MagickWand.h>

#include "common/Files.h"
#include "conversion/CacheView.h"
#include "conversion/FastPaths.h"
#include "conversion/PixelMemory.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>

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
    return text;
}

// The first failure thrown is the cause; later ones (such as "no images
// defined" after an unreadable input) only follow from it.
// Empty when nothing failed.
std::string DescribeFailure(ExceptionInfo* exception) {
    auto* list = static_cast<LinkedListInfo*>(exception->exceptions);
    if (list) {
        ResetLinkedListIterator(list);
        while (auto* p = static_cast<const ExceptionInfo*>(GetNextValueInLinkedList(list)))
            if (Fails(p)) return Describe(p);
    }
    return Fails(exception) ? Describe(exception) : "";
}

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

std::string ResourceExplanation(const std::string& file) {
    std::string size;
    ImageInfo* info = AcquireImageInfo();
    ExceptionInfo* exception = AcquireExceptionInfo();
    CopyMagickString(info->filename, file.c_str(), MaxTextExtent);
    if (Image* image = PingImage(info, exception)) {
        size = " " + std::to_string(image->columns) + " x " + std::to_string(image->rows) + " pixels";
        DestroyImage(image);
    }
    DestroyExceptionInfo(exception);
    DestroyImageInfo(info);
    return ": the picture" + (size.empty() ? "" : " of" + size) + " needs more than ImageMagick's resource limits allow (memory " +
           Bytes(GetMagickResourceLimit(MemoryResource)) + ", map " + Bytes(GetMagickResourceLimit(MapResource)) +
           ", disk " + Bytes(GetMagickResourceLimit(DiskResource)) +
           "); they are set in ImageMagick's policy.xml (/etc/ImageMagick-6/policy.xml on Debian)";
}

}  // namespace

std::string ExplainResourceFailure(const std::string& message, const std::string& picture) {
    // A disk-kept picture in a full temporary folder.
    if (message.find("pixel cache") != std::string::npos &&
        message.find(std::strerror(ENOSPC)) != std::string::npos) {
        const std::string folder = PrivateFolder().substr(0, PrivateFolder().rfind('/', PrivateFolder().size() - 2));
        return "the temporary folder " + folder +
               " is full: ImageMagick keeps the pixels of large pictures there (set TMPDIR or MAGICK_TEMPORARY_PATH "
               "to a folder with more room)";
    }
    if (!IsResourceFailure(message) || message.find("policy.xml") != std::string::npos) return message;
    return message + ResourceExplanation(picture);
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
        ExceptionInfo* exception = AcquireExceptionInfo();
        SetImageRegistry(StringRegistryType, "temporary-path", PrivateFolder().c_str(), exception);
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
            exception);
        DestroyExceptionInfo(exception);
    });
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string LiteralOutputName(const std::string& file) { return ReplaceAll(file, "%", "%%"); }

const std::string& DefaultDitherMethod() {
    static const std::string method = [] {
        EnsureMagickLibrary();
        QuantizeInfo* quantize = AcquireQuantizeInfo(nullptr);
        const char* name = CommandOptionToMnemonic(MagickDitherOptions, quantize->dither_method);
        std::string result = name ? name : "FloydSteinberg";
        DestroyQuantizeInfo(quantize);
        return result;
    }();
    return method;
}

TArgumentList LibraryArguments(const TArgumentList& arguments) {
    TArgumentList result;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        result.push_back(arguments[i]);
        if (arguments[i] != "-dither") continue;
        // The last element is the output file, never a method.
        const bool methodFollows = i + 2 < arguments.size() &&
                                   ParseCommandOption(MagickDitherOptions, MagickFalse, arguments[i + 1].c_str()) >= 0;
        if (!methodFollows) result.push_back(DefaultDitherMethod());
    }
    return result;
}

void RunConvertCommand(const TArgumentList& arguments, const std::string& input, TCommandSettings settings) {
    EnsureMagickLibrary();
    TArgumentList list = LibraryArguments(arguments);
    list.insert(list.begin(), "convert");
    std::vector<char*> argv;
    for (auto& argument : list) argv.push_back(argument.data());
    argv.push_back(nullptr);

    ImageInfo* info = AcquireImageInfo();
    if (settings.workFile) {
        // zlib's fastest level and its run-length strategy, rows unfiltered
        // (this library's value 1: 0 means its adaptive filters, which cost
        // more than the compression): a smooth picture shrinks to a third
        // or less, a noisy photograph by a tenth, for about what the
        // adaptive filters took before.
        SetImageOption(info, "png:compression-level", "1");
        SetImageOption(info, "png:compression-strategy", "3");
        SetImageOption(info, "png:compression-filter", "1");
        SetImageOption(info, "png:exclude-chunk", "bKGD,date,EXIF,iCCP,iTXt,tEXt,tIME,zCCP,zTXt");
    }
    ExceptionInfo* exception = AcquireExceptionInfo();
    char* metadata = nullptr;
    const MagickBooleanType ok =
        ConvertImageCommand(info, static_cast<int>(list.size()), argv.data(), &metadata, exception);
    // A damaged input (a truncated JPEG, say) comes back as a warning with a
    // partial picture; the user is told rather than handed half a picture.
    std::string message = DescribeFailure(exception);
    const bool failed = ok == MagickFalse || !message.empty();
    if (metadata) RelinquishMagickMemory(metadata);
    DestroyExceptionInfo(exception);
    DestroyImageInfo(info);
    if (!failed) return;
    if (message.empty() || message.rfind("no images defined", 0) == 0) message = "unable to read image `" + input + "'";
    throw std::runtime_error(ExplainResourceFailure(message, arguments.front()));
}

// fx evaluates QuantumRange x (QuantumScale x alpha) for each colour
// channel, which rounds back to the alpha value itself; "-negate" then
// subtracts each from QuantumRange and "+matte" stops reading alpha.
void ApplyAlphaFx(const std::string& from, const std::string& to, AlphaFx fx) {
    ExceptionInfo* exception = AcquireExceptionInfo();
    auto* image = static_cast<Image*>(GetImageRegistry(ImageRegistryType, from.c_str(), exception));
    bool ok = image != nullptr && SetImageStorageClass(image, DirectClass) != MagickFalse;
    if (ok) {
        const bool mask = fx == AlphaFx::MaskOfTransparency;
        const TCacheView view(AcquireAuthenticCacheView(image, exception));
        for (ssize_t y = 0; ok && y < static_cast<ssize_t>(image->rows); ++y) {
            PixelPacket* q = GetCacheViewAuthenticPixels(view.get(), 0, y, image->columns, 1, exception);
            if (!q) {
                ok = false;
                break;
            }
            for (size_t x = 0; x < image->columns; ++x, ++q) {
                const Quantum alpha = image->matte ? static_cast<Quantum>(QuantumRange - q->opacity) : QuantumRange;
                q->red = q->green = q->blue = mask ? static_cast<Quantum>(QuantumRange - alpha) : alpha;
            }
            ok = SyncCacheViewAuthenticPixels(view.get(), exception) != MagickFalse;
        }
        if (mask) image->matte = MagickFalse;
    }
    if (ok && FastPathBrokenForTesting(FastPath::AlphaPass)) SpoilForTesting(image);
    if (ok) ok = SetImageRegistry(ImageRegistryType, to.c_str(), image, exception) != MagickFalse;
    const std::string message = ok ? "" : Describe(exception);
    if (image) DestroyImage(image);
    DestroyExceptionInfo(exception);
    if (!ok) throw std::runtime_error(message.empty() ? "unable to apply -fx" : message);
}

bool SetMatteSharingPixels(const std::string& from, const std::string& to, bool matte) {
    ExceptionInfo* exception = AcquireExceptionInfo();
    auto* image = static_cast<Image*>(GetImageRegistry(ImageRegistryType, from.c_str(), exception));
    bool stored = false;
    if (image && (image->matte != MagickFalse || !matte)) {
        image->matte = matte ? MagickTrue : MagickFalse;
        if (FastPathBrokenForTesting(FastPath::AlphaPass)) SpoilForTesting(image);
        stored = SetImageRegistry(ImageRegistryType, to.c_str(), image, exception) != MagickFalse;
    }
    if (image) DestroyImage(image);
    DestroyExceptionInfo(exception);
    return stored;
}

void ForgetRegistered(const std::string& name) { DeleteImageRegistry(name.c_str()); }

void RequireWritableFormat(const std::string& fileName) {
    const std::string name = std::filesystem::path(fileName).filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return;
    std::string format = name.substr(dot + 1);
    for (char& c : format) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EnsureMagickLibrary();
    ExceptionInfo* exception = AcquireExceptionInfo();
    const MagickInfo* info = GetMagickInfo(format.c_str(), exception);
    DestroyExceptionInfo(exception);
    // Writers that show, print or drop the picture, or write something
    // other than a picture of that format, make no file of it.
    static const std::set<std::string> noFile{"CLIPBOARD", "EPHEMERAL", "FD",   "HISTOGRAM", "MPR", "MPRI",
                                              "MVG",       "NULL",      "PRINT", "SCAN",     "SHOW", "WIN", "X"};
    if (!info || !info->encoder || noFile.count(format))
        throw std::runtime_error("ImageMagick cannot write " + format + " files");
}

TOneLibraryThread::TOneLibraryThread() {
    EnsureMagickLibrary();
    previous_ = GetMagickResourceLimit(ThreadResource);
    SetMagickResourceLimit(ThreadResource, 1);
}

TOneLibraryThread::~TOneLibraryThread() { SetMagickResourceLimit(ThreadResource, previous_); }

}  // namespace pixvane
