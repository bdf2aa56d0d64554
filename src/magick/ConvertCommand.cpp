#include "magick/ConvertCommand.h"

#include "magick/MagickApi.h"

#include <memory>
#include <optional>

#include "platform/Leftovers.h"
#include "core/Progress.h"
#include "core/ShownNames.h"
#include "magick/MagickHandles.h"
#include "formats/PixelBytes.h"

namespace pixvane {

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string LiteralOutputName(const std::string& file) { return ReplaceAll(file, "%", "%%"); }

namespace {

// The library's failure said in plain words, by its kind: what is wrong
// with which of the user's files. A library that says nothing (or only that
// no picture came of it) could not read the input, unless the input reads
// and the output is the user's file: then its writer gave up.
std::string PlainFailure(const std::string& message, ExceptionType type, const TArgumentList& arguments,
                         const std::string& input, TCommandSettings settings) {
    const std::string picture = arguments.front();
    const bool saidNothing = message.empty() || message.rfind("no images defined", 0) == 0;
    // A picture over the policy's width or height: version 6 says nothing,
    // version 7's PNG reader that its header is invalid.
    if (const std::string beyond = BeyondPolicySize(picture); !beyond.empty())
        return "Cannot read \"" + ShownName(input) + "\": " + beyond;
    if (saidNothing) {
        if (BeyondResourceLimits(picture)) return ExplainUnreadable("unable to read image `" + ShownName(input) + "'", picture);
        if (!settings.workFile && Pingable(picture))
            return "Cannot write \"" + ShownName(arguments.back()) +
                   "\": ImageMagick's writer of that format failed without saying why (a program it calls, such as "
                   "ffmpeg for video formats, may be missing)";
        return "Cannot read \"" + ShownName(input) + "\": ImageMagick finds no picture in it";
    }
    // A write that failed where our own files go because the disk is full:
    // the temporary folder is named, not a file of ours.
    if ((type == BlobError || type == BlobFatalError || type == CacheError || type == CacheFatalError ||
         type == FileOpenError || type == CoderError) &&
        PrivateFolderIsFull())
        return TemporaryFolderFull();
    // A program the reader hands the file to (Ghostscript for PostScript and
    // PDF) is missing: the library's message names only files of ours.
    if (type == DelegateError && message.rfind("FailedToExecuteCommand", 0) == 0) {
        const auto start = message.find("`'"), end = start == std::string::npos ? start : message.find('\'', start + 2);
        const std::string program = end == std::string::npos ? "" : " \"" + message.substr(start + 2, end - start - 2) + "\"";
        return "Cannot read \"" + ShownName(input) + "\": ImageMagick reads this format with the program" + program +
               ", which it could not run (is it installed?)";
    }
    // Version 7's PNG reader says a file cut short is a "Read Exception".
    if (type == CorruptImageError || type == CorruptImageWarning || type == CorruptImageFatalError ||
        (type == CoderError && message.rfind("Read Exception", 0) == 0))
        return "Cannot read \"" + ShownName(input) + "\": the file is damaged, cut short, or not a picture";
    if ((type == MissingDelegateError || type == MissingDelegateWarning) && Pingable(picture) == false)
        return "Cannot read \"" + ShownName(input) + "\": it is not a picture in a format ImageMagick reads";
    return message;
}

}  // namespace

bool WorthStoringUnpacked(std::span<const std::uint8_t> head) {
    const auto bytes = DecodedPixelBytes(head);
    return bytes && *bytes > 0 && *bytes <= 512.0 * 1024 * 1024;
}

DitherMethod DefaultDither() {
    static const DitherMethod method = [] {
        EnsureMagickLibrary();
        const std::unique_ptr<QuantizeInfo, decltype(&DestroyQuantizeInfo)> quantize(AcquireQuantizeInfo(nullptr),
                                                                                   DestroyQuantizeInfo);
        return quantize->dither_method;
    }();
    return method;
}

const std::string& DefaultDitherMethod() {
    static const std::string name = [] {
        const char* mnemonic = CommandOptionToMnemonic(MagickDitherOptions, DefaultDither());
        return std::string(mnemonic ? mnemonic : "FloydSteinberg");
    }();
    return name;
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

namespace {

// The library's steps report here while work is watched: how far the step
// is, and whether to go on (a stop asked for ends the step).
MagickBooleanType WatchStep(const char*, const MagickOffsetType offset, const MagickSizeType extent, void*) {
    SetStepProgress(offset + 1, (long long)extent);
    return CancelRequested() ? MagickFalse : MagickTrue;
}

}  // namespace

void RunConvertCommand(const TArgumentList& arguments, const std::string& input, TCommandSettings settings) {
    ThrowIfCancelled();
    EnsureMagickLibrary();
    TArgumentList list = magick::InThisGenerationsSyntax(LibraryArguments(arguments));
    // The convert command on either generation ("magick convert" on 7):
    // the "magick" command's own way of running a list prints the library's
    // warnings and errors itself and forgets them, where they must be seen.
    list.insert(list.begin(), "convert");
    std::vector<char*> argv;
    for (auto& argument : list) argv.push_back(argument.data());
    argv.push_back(nullptr);

    const TImageInfoRef info(AcquireImageInfo());
    if (WorkWatched()) SetImageInfoProgressMonitor(info.get(), WatchStep, nullptr);
    if (settings.workFile) {
        // zlib's fastest level and its run-length strategy, rows unfiltered
        // (this library's value 1: 0 means its adaptive filters, which cost
        // more than the compression): a smooth picture shrinks to a third
        // or less, a noisy photograph by a tenth, for about what the
        // adaptive filters took before.
        SetImageOption(info.get(), "png:compression-level", settings.uncompressed ? "0" : "1");
        SetImageOption(info.get(), "png:compression-strategy", "3");
        SetImageOption(info.get(), "png:compression-filter", "1");
        SetImageOption(info.get(), "png:exclude-chunk", "bKGD,date,EXIF,iCCP,iTXt,tEXt,tIME,zCCP,zTXt");
        if (settings.rgba) SetImageOption(info.get(), "png:color-type", "6");
    }
    const TException exception;
    char* metadata = nullptr;
    const bool ok =
        ConvertImageCommand(info.get(), static_cast<int>(list.size()), argv.data(), &metadata, exception.get()) != MagickFalse;
    if (metadata) RelinquishMagickMemory(metadata);
    // A step stopped on request fails as it may: the stop is what to tell.
    ThrowIfCancelled();
    // A damaged input (a truncated JPEG, say) comes back as a warning with a
    // partial picture; the user is told rather than handed half a picture.
    std::string message = DescribeFailure(exception.get());
    if (ok && message.empty()) return;
    throw std::runtime_error(ExplainResourceFailure(PlainFailure(message, FailureType(exception.get()), arguments, input,
                                                                 settings),
                                                    arguments.front()));
}

}  // namespace pixvane
