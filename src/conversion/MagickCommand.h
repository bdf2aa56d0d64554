// Running one argument list through the library's convert command, and the
// library's image registry, where pictures live between commands under
// names ("mpr:<name>" in a list).
#pragma once

#include <string>
#include <vector>

namespace pixvane {

using TArgumentList = std::vector<std::string>;

void EnsureMagickLibrary();

// text with every `from` replaced by `to`.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to);

// A file name of ours (a work file, a temporary one) as the library must be
// given it to write exactly that file: each "%" doubled, which it reads as
// a plain "%" rather than the start of a number or property. Every output
// name that reaches the library goes through this.
std::string LiteralOutputName(const std::string& file);

// The list as the library is given it: a "-dither" with no method after it
// gets the library's default method, as older versions took it.
TArgumentList LibraryArguments(const TArgumentList& arguments);

// The method that a "-dither" with none named gets ("Riemersma").
const std::string& DefaultDitherMethod();

struct TCommandSettings {
    // The output is a work file, written once and read soon: PNG with the
    // fastest compression, since time matters more than size, and without
    // the picture's text, profile, time and other metadata, which no pixel
    // needs.
    bool workFile = false;
};

// Runs the convert command on the list; throws the library's description of
// the first failure. `input` names the picture when the library only says
// that nothing came out of it.
void RunConvertCommand(const TArgumentList& arguments, const std::string& input, TCommandSettings settings = {});

// A failure for want of the library's resources, with what it means: the
// picture's size, and the limits that refused it (a program cannot raise
// them). Other messages come back as they are. `picture` is a name the
// library reads (a file or "mpr:<name>").
std::string ExplainResourceFailure(const std::string& message, const std::string& picture);

enum class AlphaFx {
    Alpha,               // "-fx A"
    MaskOfTransparency,  // "-fx A -negate +matte"
};

// Stores in `to` the picture `from` with every colour channel replaced by
// its alpha value, or by its transparency and the picture made opaque:
// those options without the expression evaluator, same result.
void ApplyAlphaFx(const std::string& from, const std::string& to, AlphaFx fx = AlphaFx::Alpha);

// Stores in `to` the picture `from` as "-matte" (matte true) or "+matte"
// leave it, sharing its pixels where the library would copy them: false,
// storing nothing, where pixels change ("-matte" on a picture without
// alpha, which makes it opaque).
bool SetMatteSharingPixels(const std::string& from, const std::string& to, bool matte);

void ForgetRegistered(const std::string& name);

// Throws "ImageMagick cannot write <FORMAT> files" when the library has no
// writer for the format that the file name's extension names. A name
// without an extension is written in the picture's own format.
void RequireWritableFormat(const std::string& fileName);

// While one lives, each of the library's operations runs on one thread: for
// callers that run several operations side by side, where the library's own
// threads would only compete with them.
class TOneLibraryThread {
public:
    TOneLibraryThread();
    ~TOneLibraryThread();
    TOneLibraryThread(const TOneLibraryThread&) = delete;
    TOneLibraryThread& operator=(const TOneLibraryThread&) = delete;

private:
    unsigned long long previous_;
};

}  // namespace pixvane
