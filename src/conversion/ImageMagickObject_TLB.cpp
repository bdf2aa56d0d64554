#include "ImageMagickObject_TLB.h"

#include <wand/MagickWand.h>

#include <mutex>
#include <stdexcept>

namespace pixvane {

namespace {

std::mutex& GenesisMutex() {
    static std::mutex mutex;
    return mutex;
}
int connections = 0;

// The library is set up once per process and kept while any service is
// connected; the last one to let go tears it down.
void AcquireLibrary() {
    std::lock_guard lock(GenesisMutex());
    if (connections++ == 0 && IsMagickWandInstantiated() == MagickFalse) MagickWandGenesis();
}

void ReleaseLibrary() {
    std::lock_guard lock(GenesisMutex());
    --connections;
    // MagickWandTerminus cannot be followed by another genesis in version 6,
    // so the library stays set up until the process ends.
}

std::string DefaultDitherMethod() {
    QuantizeInfo* quantize = AcquireQuantizeInfo(nullptr);
    const char* name = CommandOptionToMnemonic(MagickDitherOptions, quantize->dither_method);
    std::string result = name ? name : "FloydSteinberg";
    DestroyQuantizeInfo(quantize);
    return result;
}

bool Fails(ExceptionType severity) { return severity >= ErrorException || severity == CorruptImageWarning; }

// "reason `file'", without the library's source location.
std::string Describe(const ExceptionInfo* exception) {
    std::string text = exception->reason ? exception->reason : "";
    if (exception->description && *exception->description) text += std::string(" ") + exception->description;
    if (const auto at = text.find(" @ "); at != std::string::npos) text.erase(at);
    return text;
}

// The first failure thrown is the cause; later ones (such as "no images
// defined" after an unreadable input) only follow from it.
std::string DescribeFailure(ExceptionInfo* exception) {
    auto* list = static_cast<LinkedListInfo*>(exception->exceptions);
    if (list) {
        ResetLinkedListIterator(list);
        while (auto* p = static_cast<const ExceptionInfo*>(GetNextValueInLinkedList(list)))
            if (Fails(p->severity)) return Describe(p);
    }
    return Describe(exception);
}

}  // namespace

TMagickImage::~TMagickImage() {
    if (connected_) ReleaseLibrary();
}

void TMagickImage::Connect() {
    if (connected_) return;
    AcquireLibrary();
    connected_ = true;
}

TArgumentList TMagickImage::LibraryArguments(const TArgumentList& arguments) {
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

void TMagickImage::Convert(const TArgumentList& arguments) {
    Connect();
    TArgumentList list = LibraryArguments(arguments);
    list.insert(list.begin(), "convert");
    std::vector<char*> argv;
    for (auto& argument : list) argv.push_back(argument.data());
    argv.push_back(nullptr);

    ImageInfo* info = AcquireImageInfo();
    ExceptionInfo* exception = AcquireExceptionInfo();
    char* metadata = nullptr;
    const MagickBooleanType ok =
        ConvertImageCommand(info, static_cast<int>(list.size()), argv.data(), &metadata, exception);
    // A damaged input (a truncated JPEG, say) comes back as a warning with a
    // partial picture; the user is told rather than handed half a picture.
    const bool failed = ok == MagickFalse || Fails(exception->severity);
    std::string message = failed ? DescribeFailure(exception) : "";
    if (metadata) RelinquishMagickMemory(metadata);
    DestroyExceptionInfo(exception);
    DestroyImageInfo(info);
    // The library says only that nothing came out when a damaged file gave
    // it nothing to convert.
    if (message.empty() || message.rfind("no images defined", 0) == 0)
        message = "unable to read image `" + (arguments.empty() ? std::string() : arguments.front()) + "'";
    if (failed) throw std::runtime_error(message);
}

}  // namespace pixvane
