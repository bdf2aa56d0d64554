#include "ImageMagickObject_TLB.h"

#include <sys/stat.h>
#include <wand/MagickWand.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace pixvane {

namespace {

std::mutex& GenesisMutex() {
    static std::mutex mutex;
    return mutex;
}

// The library is set up once per process; version 6 cannot be set up again
// after it has been torn down, so it stays until the process ends.
void AcquireLibrary() {
    std::lock_guard lock(GenesisMutex());
    if (IsMagickWandInstantiated() == MagickFalse) MagickWandGenesis();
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

// Runs one list through the convert command; `input` names the picture in
// messages when the library only says that nothing came out.
void RunConvertCommand(const TArgumentList& arguments, const std::string& input) {
    TArgumentList list = TMagickImage::LibraryArguments(arguments);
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
    if (!failed) return;
    if (message.empty() || message.rfind("no images defined", 0) == 0) message = "unable to read image `" + input + "'";
    throw std::runtime_error(message);
}

// Replaces every colour channel by the alpha value, as "-fx A" does, at a
// fraction of its cost: fx evaluates QuantumRange x (QuantumScale x alpha),
// which rounds back to the alpha value itself.
void ApplyAlphaFx(const std::string& from, const std::string& to) {
    ExceptionInfo* exception = AcquireExceptionInfo();
    auto* image = static_cast<Image*>(GetImageRegistry(ImageRegistryType, from.c_str(), exception));
    bool ok = image != nullptr && SetImageStorageClass(image, DirectClass) != MagickFalse;
    if (ok) {
        CacheView* view = AcquireAuthenticCacheView(image, exception);
        for (ssize_t y = 0; ok && y < static_cast<ssize_t>(image->rows); ++y) {
            PixelPacket* q = GetCacheViewAuthenticPixels(view, 0, y, image->columns, 1, exception);
            if (!q) {
                ok = false;
                break;
            }
            for (size_t x = 0; x < image->columns; ++x, ++q) {
                const Quantum alpha = image->matte ? static_cast<Quantum>(QuantumRange - q->opacity) : QuantumRange;
                q->red = q->green = q->blue = alpha;
            }
            ok = SyncCacheViewAuthenticPixels(view, exception) != MagickFalse;
        }
        view = DestroyCacheView(view);
    }
    if (ok) ok = SetImageRegistry(ImageRegistryType, to.c_str(), image, exception) != MagickFalse;
    const std::string message = ok ? "" : Describe(exception);
    if (image) DestroyImage(image);
    DestroyExceptionInfo(exception);
    if (!ok) throw std::runtime_error(message.empty() ? "-fx failed" : message);
}

// Identifies a file by its bytes; a file whose name, size and times are as
// they were when it was last read keeps its identity without a new read.
class ContentKeys {
public:
    std::string Of(const std::string& file) {
        struct stat info {};
        if (::stat(file.c_str(), &info) != 0) return "";
        const std::string stamp = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
                                  std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
                                  std::to_string(info.st_mtim.tv_nsec) + ":" + std::to_string(info.st_ctim.tv_nsec);
        if (file == file_ && stamp == stamp_) return key_;
        std::ifstream in(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.eof() && in.fail()) return "";
        file_ = file;
        stamp_ = stamp;
        key_ = std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string_view>{}(bytes));
        return key_;
    }

private:
    std::string file_, stamp_, key_;
};

std::atomic<unsigned> serviceCount{0};

}  // namespace

// What the last calls left for the next: the decoded input and the input
// with the options before "-resize" applied, held in the library's image
// registry under names of this service's own.
struct TMagickImage::Reuse {
    std::string prefix = "pixvane-" + std::to_string(serviceCount++) + "-";
    ContentKeys keys;
    std::string inputKey;
    std::string preparedKey;
    std::string prepared;

    std::string Name(const std::string& what) const { return prefix + what; }
    void Forget() {
        for (const char* what : {"input", "prepared-0", "prepared-1"}) DeleteImageRegistry(Name(what).c_str());
        inputKey.clear();
        preparedKey.clear();
    }
};

TMagickImage::TMagickImage(bool reuseWork) : reuse_(reuseWork ? std::make_unique<Reuse>() : nullptr) {}

TMagickImage::~TMagickImage() {
    if (reuse_ && connected_) reuse_->Forget();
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
    const auto resize = std::find(arguments.begin() + std::min<std::size_t>(1, arguments.size()),
                                  arguments.end() - std::min<std::size_t>(1, arguments.size()), "-resize");
    if (!reuse_ || arguments.size() < 4 || resize == arguments.end() - 1 ||
        arguments.front().rfind("/", 0) != 0) {
        RunConvertCommand(arguments, arguments.empty() ? "" : arguments.front());
        return;
    }
    ConvertReusing(arguments, static_cast<std::size_t>(resize - arguments.begin()));
}

void TMagickImage::ConvertReusing(const TArgumentList& arguments, std::size_t resize) {
    Reuse& r = *reuse_;
    const std::string& input = arguments.front();
    const std::string key = r.keys.Of(input);
    if (key.empty()) {
        r.Forget();
        RunConvertCommand(arguments, input);  // the library says why it cannot read it
        return;
    }
    if (key != r.inputKey) {
        r.Forget();
        RunConvertCommand({input, "mpr:" + r.Name("input")}, input);
        r.inputKey = key;
    }
    const TArgumentList before(arguments.begin() + 1, arguments.begin() + static_cast<std::ptrdiff_t>(resize));
    std::string preparedKey = key + '\n';
    for (const auto& option : before) preparedKey += option + '\n';
    if (preparedKey != r.preparedKey) {
        r.preparedKey.clear();
        r.prepared = Prepared(before);
        r.preparedKey = preparedKey;
    }
    TArgumentList rest{"mpr:" + r.prepared};
    rest.insert(rest.end(), arguments.begin() + static_cast<std::ptrdiff_t>(resize), arguments.end());
    RunConvertCommand(rest, input);
}

// Applies the options before "-resize" to the decoded input, "-fx A" by
// its native equivalent; returns the registry name of the result.
std::string TMagickImage::Prepared(const TArgumentList& before) {
    Reuse& r = *reuse_;
    std::string current = r.Name("input");
    int next = 0;
    auto target = [&] { return r.Name("prepared-" + std::to_string(next++ % 2)); };
    TArgumentList segment;
    auto flush = [&] {
        if (segment.empty()) return;
        const std::string to = target();
        TArgumentList list{"mpr:" + current};
        list.insert(list.end(), segment.begin(), segment.end());
        list.push_back("mpr:" + to);
        RunConvertCommand(list, "mpr:" + current);
        current = to;
        segment.clear();
    };
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (before[i] == "-fx" && i + 1 < before.size() && before[i + 1] == "A") {
            flush();
            const std::string to = target();
            ApplyAlphaFx(current, to);
            current = to;
            ++i;
        } else {
            segment.push_back(before[i]);
        }
    }
    flush();
    return current;
}

}  // namespace pixvane
