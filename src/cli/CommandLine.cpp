#include "cli/CommandLine.h"
#include "cli/IconSet.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "conversion/ImageMagickObject_TLB.h"
#include "platform/Files.h"
#include "platform/Leftovers.h"
#include "core/Progress.h"
#include "core/ShownNames.h"
#include "core/Stream.h"
#include "platform/FileStream.h"
#include "platform/UserFiles.h"
#include "platform/NewFiles.h"
#include "platform/Console.h"
#include "formats/Icns.h"
#include "formats/IconDraw.h"
#include "cli/Colours.h"
#include "formats/ProofSheet.h"
#include "formats/SvgDrawing.h"
#include "io/IconFiles.h"
#include "picture/Picture.h"
#include "picture/PngImage.h"
#include "pipeline/Pipeline.h"
#include "render/IconAssembly.h"

namespace pixvane {

namespace {

std::FILE* Out() { return CommandOutput(); }

const char* const Usage =
    "Usage: pixvane [FILE]\n"
    "       pixvane icon INPUT -o OUTPUT.ico [--depths 32,24,8,4] [--sizes 48,32,24,16] [--png 256,...]\n"
    "                                        [--modern] [--source SIZE=FILE ...] [--pad] [--srgb] [--optimize]\n"
    "       pixvane icon INPUT -o OUTPUT.icns [--sizes 16,32,64,128,256,512,1024] [--source SIZE=FILE ...]\n"
    "                                         [--pad] [--srgb] [--optimize]\n"
    "       pixvane icon [INPUT] --from OLD.ico -o NEW.ico [--source SIZE=FILE ...] [--sizes ...] [--depths ...]\n"
    "       pixvane set INPUT -o FOLDER [--for windows,macos,linux,web] [--name NAME] [--force]\n"
    "                                   [--stretch] [--source SIZE=FILE ...] [--background COLOR]\n"
    "                                   [--title TEXT] [--theme COLOR] [--optimize]\n"
    "       pixvane convert INPUT OUTPUT\n"
    "       (icon, set and convert also take --quiet)\n"
    "       pixvane inspect ICON.ico|ICON.icns [--sheet PREVIEW.png]\n"
    "       pixvane extract ICON.ico|ICON.icns -o FOLDER [--force]\n"
    "       pixvane --help | --version\n";

const char* const Help =
    "\nCommands:\n"
    "  icon     render the picture as \"Create all icons\" does and write the icon file\n"
    "           .ico: --depths picks rows (32 is \"XP Style\", with alpha; 24, 8 and 4 bits),\n"
    "             --sizes their sizes (any from 1 to 256 pixels square), --png adds 32-bit\n"
    "             images stored as PNG (any from 1 to 256; Windows Vista and later), written\n"
    "             first. --modern is --depths 32 --sizes 16,20,24,32,40,48,64,96 --png 256:\n"
    "             the Windows 10 and 11 set, drawn cleanly by every viewer.\n"
    "           .icns: 16 to 1024 pixels under their macOS types (16 and 32 run-length\n"
    "             with an 8-bit mask, the rest PNG; 1024 from a picture of 512 or more).\n"
    "           --source SIZE=FILE renders that size from a picture of its own.\n"
    "           --pad fits a picture that is not square into the square, centred, with\n"
    "             transparent margins, instead of stretching it (as the window does).\n"
    "           --srgb converts a picture that carries a colour profile (Display P3,\n"
    "             Adobe RGB) to sRGB first; otherwise its numbers are taken as sRGB.\n"
    "           --from OLD.ico (or .icns) keeps OLD's images as they are stored and\n"
    "             replaces or adds the ones named: the sizes of --sizes, or else of\n"
    "             --source, in the depths OLD has at that size (32 where none) unless\n"
    "             --depths says; INPUT may be left out when --source names each size.\n"
    "           --optimize searches for the smallest PNG images (as optipng -o2 makes them,\n"
    "             or smaller): about a tenth smaller, and up to twenty times the time.\n"
    "  set      write every platform's icons into FOLDER from one reading of the picture:\n"
    "             windows  NAME.ico, the Windows 10 and 11 set (as icon --modern)\n"
    "             macos    NAME.icns, and NAME.iconset/ as Apple's iconutil takes it\n"
    "             linux    hicolor/<N>x<N>/apps/NAME.png (16 to 512), and the drawing\n"
    "                      itself as hicolor/scalable/apps/NAME.svg for an SVG picture\n"
    "             web      favicon.ico (16, 32, 48), favicon.svg (for an SVG picture),\n"
    "                      apple-touch-icon.png (180), icon-192.png, icon-512.png, the\n"
    "                      maskable icon-192-maskable.png and icon-512-maskable.png,\n"
    "                      site.webmanifest naming them, head.html (the tags to paste)\n"
    "           NAME: the picture's name unless --name; sizes over twice the picture's\n"
    "           are left out and named; files there are refused unless --force. A picture\n"
    "           keeps its shape (centred, transparent margins) unless --stretch; --source\n"
    "           as for icon. Opaque icons over white or --background COLOR; the manifest\n"
    "           names the site --title TEXT (else NAME), its theme colour --theme COLOR.\n"
    "           Pictures are converted to sRGB as with --srgb; --optimize as for icon\n"
    "  convert  write the picture in the format OUTPUT's extension names\n"
    "  inspect  list the images of an icon file; --sheet draws them as Windows does\n"
    "  extract  write every image of an icon file as a PNG file into FOLDER; files of\n"
    "           those names are refused unless --force\n"
    "\nOn a terminal, icon, set and convert show a line of progress on standard error\n"
    "when a run takes more than a second (--quiet: none); Ctrl+C stops a run, leaving\n"
    "no file of it.\n"
    "INPUT may be - (standard input); -o - and --sheet - write standard output.\n"
    "The first frame or page of a picture of several is used.\n";

constexpr char32_t EscapedByte = 0xF700;

// Length of the valid UTF-8 sequence at text[i], or 0.
std::size_t Utf8Length(const std::string& text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return 0;
    char32_t code = n == 1 ? c : c & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
        code = code << 6 | (byte(i + k) & 0x3f);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[n] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
    return n;
}

// Text for a terminal: bytes that are not valid UTF-8, and control
// characters (below 0x20, 0x7f, U+0080 to U+009F: a name that holds them
// could clear the screen, retitle the window or forge a line), shown as
// \xNN or \uNNNN.
std::string Printable(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f || (c == 0xc2 && i + 1 < text.size() && (text[i + 1] & 0xe0) == 0x80)) {
            char escaped[8];
            if (c == 0xc2) std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
            else std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
            i += c == 0xc2 ? 2 : 1;
        } else if (const std::size_t n = Utf8Length(text, i)) {
            out.append(text, i, n);
            i += n;
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(text[i++]));
            out += escaped;
        }
    }
    return out;
}

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An example of each command, for its own help.
const std::map<std::string, std::string> Examples{
    {"icon", "pixvane icon logo.png --modern -o app.ico\n         pixvane icon logo.svg -o app.icns\n"
             "         pixvane icon --from app.ico --source 16=small.png -o new.ico"},
    {"convert", "pixvane convert drawing.svg picture.png"},
    {"inspect", "pixvane inspect app.ico --sheet proof.png"},
    {"extract", "pixvane extract app.icns -o images"},
    {"set", "pixvane set logo.svg -o icons --name myapp\n         pixvane set logo.png -o icons --for windows,web"},
};

// The lines of `text` from the one that starts with `start` up to the next
// one that starts at the same place and is not a continuation (more
// indented, or an option list).
std::string LinesFrom(const std::string& text, const std::string& start, std::size_t indent) {
    std::string out;
    bool in = false;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at) == std::string::npos ? text.size() : text.find('\n', at) + 1;
        const std::string line = text.substr(at, end - at);
        at = end;
        const bool begins = line.size() > indent && line[indent] != ' ' && line[indent] != '[' &&
                            line.find_first_not_of(' ') == indent;
        if (begins) in = line.compare(indent, start.size(), start) == 0;
        else if (line.find_first_not_of(" \n") == std::string::npos) in = false;
        if (in) out += line;
    }
    return out;
}

// A command's own usage lines, "Usage: " first.
std::string CommandUsage(const std::string& command) {
    std::string lines = LinesFrom(Usage, "pixvane " + command + " ", 7);
    if (lines.empty()) return Usage;
    return "Usage: " + lines.substr(7);
}

// A command's own help: its usage, what it does, an example.
std::string CommandHelp(const std::string& command) {
    return CommandUsage(command) + "\n" + LinesFrom(Help, command + " ", 2) + "\nExample: " + Examples.at(command) + "\n";
}

// A usage error of a command names the command, so that its own usage
// follows the message.
struct CommandUsageError : UsageError {
    CommandUsageError(const std::string& command, const std::string& message) : UsageError(message), command(command) {}
    std::string command;
};

// One line on the terminal that says what a long run is making and how far
// it is, from its first second on; erased at the end, so that what stays
// is what the run printed (a failure's one line). Warnings first take it
// away (Aside); it comes back at the next tick.
class TProgressLine {
public:
    explicit TProgressLine(bool shown) {
        if (!shown) return;
        watched_.emplace();
        printer_ = std::thread([this] { Print(); });
    }
    ~TProgressLine() {
        if (!printer_.joinable()) return;
        {
            const std::lock_guard lock(mutex_);
            ending_ = true;
        }
        woken_.notify_all();
        printer_.join();
        Aside();
    }
    TProgressLine(const TProgressLine&) = delete;
    TProgressLine& operator=(const TProgressLine&) = delete;

    static void Aside() {
        const std::lock_guard lock(lineMutex);
        if (!onScreen) return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        onScreen = false;
        SetProgressLineShown(false);
    }

private:
    void Print() {
        std::unique_lock lock(mutex_);
        if (woken_.wait_for(lock, std::chrono::seconds(1), [this] { return ending_; })) return;
        do {
            const TProgressNow now = ProgressNow();
            if (now.what.empty()) continue;
            std::string line = "pixvane: " + Printable(now.what) + ": ";
            line += now.total > 0 ? std::to_string(std::min(now.done, now.total)) + " of " + std::to_string(now.total)
                                  : std::to_string(int(now.step * 100)) + " %";
            // One line, never wrapped: a wrapped line would not be erased.
            const std::size_t width = std::max<std::size_t>(TerminalColumns(), 2) - 1;
            if (line.size() > width) line.resize(width);
            const std::lock_guard printing(lineMutex);
            if (RunEnding()) return;  // a signal ends the run: its handler erases the line
            std::fputs(("\r" + line + "\033[K").c_str(), stderr);
            std::fflush(stderr);
            onScreen = true;
            SetProgressLineShown(true);
        } while (!woken_.wait_for(lock, std::chrono::milliseconds(200), [this] { return ending_; }));
    }

    std::optional<TWatchedWork> watched_;
    std::thread printer_;
    std::mutex mutex_;
    std::condition_variable woken_;
    bool ending_ = false;
    static inline std::mutex lineMutex;
    static inline bool onScreen = false;
};

// Prints a warning on a line of its own, its names' control characters
// escaped.
[[gnu::format(printf, 1, 2)]] void Warn(const char* format, ...) {
    TProgressLine::Aside();
    std::va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    std::string text(std::size_t(std::max(length, 0)) + 1, '\0');
    va_start(arguments, format);
    std::vsnprintf(text.data(), text.size(), format, arguments);
    va_end(arguments);
    text.resize(std::size_t(std::max(length, 0)));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::fputs((Printable(text) + "\n").c_str(), stderr);
}

// Runs a step on one of the command's files; a failure that does not name
// that file (a reader's "Stream read error", say) is prefixed with it.
template <typename Step> auto OnFile(const std::string& file, Step step) {
    try {
        return step();
    } catch (const UsageError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw std::runtime_error(file + ": Out of memory");
    } catch (const std::exception& e) {
        const std::string message = e.what();
        if (message.find(file) != std::string::npos) throw;
        throw std::runtime_error(file + ": " + message);
    }
}

// A folder of this run's own for its work files, so that runs side by side
// never meet, nor meet the window's.
std::string RunWorkFolder(const std::string& name = "work") {
    const std::string folder = PrivateFolder() + name + "/";
    MakeOwnFolder(folder);
    return folder;
}

// "32,24" as numbers, each one of `allowed` (or within [low, high] when
// allowed is empty), in the order given, without repeats.
std::vector<int> NumberList(const QString& option, const QString& text, const std::set<int>& allowed, int low = 0,
                            int high = 0) {
    std::vector<int> numbers;
    for (const QString& part : text.split(',')) {
        bool ok = false;
        const int n = part.trimmed().toInt(&ok);
        const bool fits = allowed.empty() ? n >= low && n <= high : allowed.count(n) > 0;
        if (!ok || !fits) throw UsageError("--" + option.toStdString() + ": " + part.toStdString() + " is not allowed");
        if (std::find(numbers.begin(), numbers.end(), n) == numbers.end()) numbers.push_back(n);
    }
    return numbers;
}

// A file the user named on the command line: bytes as given, "-" standing
// for standard input or output.
struct TUserFile {
    std::string path;  // what is opened
    std::string name;  // what messages say
};

// Standard input, read whole into the private folder: the library and our
// readers need a file to read (and to recognise by its content).
TUserFile InputFile(const std::string& argument) {
    if (argument != "-") return {argument, argument};
    // Written as it comes, so that memory holds a buffer's worth, and
    // bounded as it comes.
    constexpr std::uint64_t MaxBytes = std::uint64_t(1) << 30;
    const std::string copy = PrivateFolder() + "standard-input";
    TFileStream out(copy, TFileStream::Mode::Create);
    std::uint64_t total = 0;
    std::uint8_t buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) {
        total += n;
        if (total > MaxBytes) throw std::runtime_error("standard input: more than 1 GB is not read");
        try {
            out.WriteBuffer(buffer, n);
        } catch (const std::runtime_error&) {
            throw std::runtime_error(std::string("standard input: cannot be kept (") +
                                     std::strerror(out.Error() ? out.Error() : EIO) + ")");
        }
    }
    if (std::ferror(stdin)) throw std::runtime_error("standard input: cannot be read");
    out.Close();
    if (total == 0) throw std::runtime_error("standard input: it is empty");
    return {copy, "standard input"};
}

// Writes a file's bytes to its name, or to standard output for "-".
void WriteOutput(const std::string& output, const std::function<void(TStream&)>& write) {
    if (output != "-") {
        OnFile(output, [&] { WriteFileAtomically(output, write); });
        return;
    }
    TMemoryStream memory;
    write(memory);
    const auto& bytes = memory.Bytes();
    if (std::fwrite(bytes.data(), 1, bytes.size(), Out()) != bytes.size() || std::fflush(Out()) != 0)
        throw std::runtime_error(std::string("standard output: ") + std::strerror(errno));
}

// The user's picture, imported through the pipeline into its work files
// and from there, refused as the window refuses it.
TPicture ImportSource(TPipeline& pipeline, const TUserFile& input, bool toSrgb = false, int drawnAt = 0) {
    return OnFile(input.name, [&] {
        TPipeline::TImported imported;
        {
            const TShownAs shown(input.path, input.name);
            imported = pipeline.Import(input.path, pipeline.Files().Loaded(), false, toSrgb, drawnAt);  // never shown here
        }
        // A drawing drawn at each size says the same once.
        static std::set<std::string> said;
        if (!imported.warning.empty() && said.insert(imported.warning).second)
            Warn("pixvane: warning: %s\n", imported.warning.c_str());
        return imported.picture;
    });
}

// The renditions an icon needs, each (kind, size) from the picture that
// renders that size: the input, or the picture --source names for it.
// Each picture is read once, by a pipeline of its own with work files in a
// folder of their own, and its renditions announced together. A drawing
// (SVG) is drawn at each size by itself, never enlarged from a smaller
// drawing.
class TRenderer {
public:
    // With `square`, each picture is first fitted into a square with
    // transparent margins, not stretched; with `toSrgb`, a picture with a
    // colour profile is converted to sRGB first.
    TRenderer(TUserFile input, std::map<int, TUserFile> sources, bool square = false, bool toSrgb = false)
        : input_(std::move(input)), sources_(std::move(sources)), square_(square), toSrgb_(toSrgb) {}

    // The picture that renders size (with `mainPicture`, the main picture
    // whatever --source names for it), read on first use.
    const TPicture& Source(int size, bool mainPicture = false) {
        Group& group = GroupOf(size, mainPicture);
        if (!group.loaded) {
            SetProgress("Reading \"" + group.file.name + "\"", 0, 0);
            group.picture = ImportSource(*group.pipeline, group.file, toSrgb_, group.drawnAt);
            group.width = group.picture.Graphic()->Width();
            group.height = group.picture.Graphic()->Height();
            if (square_)
                group.picture = OnFile(group.file.name, [&] { return group.pipeline->Squared(group.picture); });
            group.pipeline->UseAsInput(group.picture);
            group.loaded = true;
        }
        return group.picture;
    }
    // That picture's size as read, before it was fitted into a square.
    std::pair<int, int> SourceSize(int size) {
        Source(size);
        const Group& group = GroupOf(size);
        return {group.width, group.height};
    }
    // Whether the picture of that size is a drawing, drawn at each size.
    bool Drawn(int size) { return IsDrawing(FileOf(size)); }

    // Renders every (kind, size) in order; the renditions in the same order.
    std::vector<TPicture> Render(const std::vector<std::pair<ConversionKind, int>>& wanted, bool mainPicture = false) {
        std::map<Group*, std::vector<TRecipe>> recipes;
        for (const auto& [kind, size] : wanted) {
            Source(size, mainPicture);
            recipes[&GroupOf(size, mainPicture)].push_back({kind, size, size});
        }
        // Each group's work files stand for its picture.
        std::vector<TShownName> shown;
        for (auto& [group, announced] : recipes) {
            shown.push_back({group->pipeline->Files().Input(), group->file.name});
            shown.push_back({group->pipeline->Files().Loaded(), group->file.name});
        }
        const TShownAs showing(std::move(shown));
        for (auto& [group, announced] : recipes) group->pipeline->Expect(announced);
        std::vector<TPicture> renditions;
        SetProgress("Making the images", 0, int(wanted.size()));
        for (const auto& [kind, size] : wanted) {
            Group& group = GroupOf(size, mainPicture);
            renditions.push_back(OnFile(group.file.name, [&] { return group.pipeline->Render({kind, size, size}); }));
            StepDone();
        }
        return renditions;
    }

private:
    struct Group {
        TUserFile file;
        std::unique_ptr<TMagickImage> magick;
        std::unique_ptr<TPipeline> pipeline;
        TPicture picture;
        int width = 0, height = 0;
        int drawnAt = 0;  // a drawing's longer side as drawn; 0: as the picture comes
        bool loaded = false;
    };
    const TUserFile& FileOf(int size) const {
        const auto source = sources_.find(size);
        return source == sources_.end() ? input_ : source->second;
    }
    bool IsDrawing(const TUserFile& file) {
        auto [at, added] = drawings_.try_emplace(file.path);
        if (added) at->second = IsSvgFile(file.path);
        return at->second;
    }
    // A group for each picture, and for a drawing one for each size (size
    // 0: the drawing at its own size, for what asks of the picture itself).
    Group& GroupOf(int size, bool mainPicture = false) {
        const bool own = !mainPicture && sources_.count(size) > 0;
        const TUserFile& file = mainPicture ? input_ : FileOf(size);
        const int drawnAt = IsDrawing(file) ? size : 0;
        const std::pair<int, int> key{own ? size : 0, drawnAt};
        auto it = groups_.find(key);
        if (it != groups_.end()) return it->second;
        Group& group = groups_[key];
        group.file = file;
        group.drawnAt = drawnAt;
        std::string name = key.first ? "work-" + std::to_string(key.first) : "work";
        if (drawnAt) name += "-at-" + std::to_string(drawnAt);
        const std::string folder = RunWorkFolder(name);
        // Work files read once and removed with the run: unpacked.
        group.magick = std::make_unique<TMagickImage>(true, folder, true);
        group.pipeline = std::make_unique<TPipeline>(*group.magick, folder, true);
        return group;
    }

    TUserFile input_;
    std::map<int, TUserFile> sources_;
    bool square_, toSrgb_;
    std::map<std::pair<int, int>, Group> groups_;
    std::map<std::string, bool> drawings_;
};

bool EndsWithNoCase(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           std::equal(suffix.rbegin(), suffix.rend(), text.rbegin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

struct TIconRequest {
    TUserFile input;
    std::string output;
    std::vector<int> sizes;        // of an .icns
    std::vector<TIcoImage> images;  // of an .ico
    std::map<int, TUserFile> sources;
    bool square = false, toSrgb = false;
    TPngEffort effort = TPngEffort::Quick;
    // --from: the icon whose images are kept where none replaces them.
    std::optional<TUserFile> from;
    TIconImages old;
};

// The renditions of a renderer, by (kind, size), each rendered once.
TRendered RenderEach(TRenderer& renderer, const std::vector<std::pair<ConversionKind, int>>& wanted,
                     bool mainPicture = false) {
    std::vector<std::pair<ConversionKind, int>> once;
    for (const auto& w : wanted)
        if (std::find(once.begin(), once.end(), w) == once.end()) once.push_back(w);
    const std::vector<TPicture> pictures = renderer.Render(once, mainPicture);
    TRendered rendered;
    for (std::size_t i = 0; i < once.size(); ++i) rendered[once[i]] = pictures[i];
    return rendered;
}

int IcoCommand(const TIconRequest& request) {
    TRenderer renderer(request.input, request.sources, request.square, request.toSrgb);
    // The picture of the file's first image is read first.
    const TIcoImage* first = nullptr;
    for (const TIcoImage& image : request.images)
        if (!first || std::pair(image.png, image.size) > std::pair(first->png, first->size)) first = &image;
    if (first) renderer.Source(first->size);
    const TRendered rendered = RenderEach(renderer, IcoRenditions(request.images));
    TPngFiles pngs(rendered, request.effort);
    TIconFileHeader header = IcoHeader(request.images, rendered, pngs);
    if (request.from) {
        KeepUnreplaced(header, request.old.header, request.images);
        for (const std::string& left : request.old.leftOut)
            Warn("pixvane: %s: %s is not kept\n", request.from->name.c_str(), left.c_str());
    }
    const std::vector<std::uint8_t> bytes = IcoFile(header);
    WriteOutput(request.output, [&bytes](TStream& stream) { stream.WriteBuffer(bytes.data(), bytes.size()); });
    return 0;
}

int IcnsCommand(const TIconRequest& request) {
    TRenderer renderer(request.input, request.sources, request.square, request.toSrgb);
    // A picture renders a size when it has at least half its pixels a side;
    // larger images would only be blurred copies of smaller ones.
    std::vector<int> sizes, left;
    for (int n : request.sizes) {
        const TGraphic* picture = renderer.Source(n).Graphic();
        const bool fits = renderer.Drawn(n) || 2 * std::min(picture->Width(), picture->Height()) >= n;
        (fits ? sizes : left).push_back(n);
    }
    if (!left.empty()) {
        std::string list;
        for (int n : left) list += (list.empty() ? "" : ", ") + std::to_string(n);
        const auto [width, height] = renderer.SourceSize(left.front());
        Warn("pixvane: %s is %d x %d pixels: no image of %s pixels is written (a picture gives "
                     "sizes up to twice its own)\n",
                     (request.sources.count(left.front()) ? request.sources.at(left.front()) : request.input).name.c_str(),
                     width, height, list.c_str());
    }
    if (sizes.empty()) throw std::runtime_error(request.input.name + ": the picture is too small for any icns image");
    std::vector<std::pair<ConversionKind, int>> wanted;
    for (int n : sizes) wanted.emplace_back(kindAlpha, n);
    const TRendered rendered = RenderEach(renderer, wanted);
    TPngFiles pngs(rendered, request.effort);
    std::vector<std::pair<int, bool>> ahead;
    for (int n : sizes)
        if (n != 16) ahead.emplace_back(n, true);  // 16 is run-length coded
    pngs.Prepare(ahead);
    const std::vector<std::uint8_t> bytes = IcnsFile(sizes, pngs);
    WriteOutput(request.output, [&bytes](TStream& stream) { stream.WriteBuffer(bytes.data(), bytes.size()); });
    return 0;
}

int ConvertCommand(const std::string& input, const std::string& output) {
    const std::string work = RunWorkFolder();
    TMagickImage magick(true, work);
    TPipeline pipeline(magick, work);
    const TUserFile source = InputFile(input);
    SetProgress("Reading \"" + source.name + "\"", 0, 0);
    const TPicture picture = ImportSource(pipeline, source);
    // A failure to read the work file is one to read the picture.
    const TShownAs shown(pipeline.Files().Loaded(), source.name);
    SetProgress("Writing \"" + output + "\"", 0, 0);
    OnFile(output, [&] { pipeline.Export(picture, output); });
    return 0;
}

int InspectCommand(const std::string& argument, const std::string& sheet) {
    const QString format = sheet.empty() ? QString() : OnFile(sheet, [&] { return ProofSheetFormat(sheet); });
    const TUserFile input = InputFile(argument);
    const TReadIcon icon = OnFile(input.name, [&] {
        const TShownAs shown(input.path, input.name);
        return ReadIconFile(input.path);
    });
    // With the sheet on standard output, the list goes to standard error.
    std::FILE* list = sheet == "-" ? stderr : Out();
    for (const std::string& line : icon.lines) std::fprintf(list, "%s\n", Printable(line).c_str());
    if (!sheet.empty()) {
        std::size_t leftOut = 0;
        const QByteArray bytes = OnFile(sheet, [&] { return DrawProofSheet(icon.images, icon.labels, format, &leftOut); });
        if (leftOut)
            Warn("pixvane: warning: the proof sheet shows the first %zu of %zu images (a sheet holds at "
                                 "most 16 million pixels)\n",
                         icon.images.size() - leftOut, icon.images.size());
        WriteOutput(sheet, [&bytes](TStream& stream) { stream.WriteBuffer(bytes.constData(), std::size_t(bytes.size())); });
    }
    return 0;
}

// Writes new files into `folder` and lists each file written.
void WriteNewFiles(const std::string& folder, const std::vector<std::string>& names,
                   const std::function<std::vector<std::uint8_t>(std::size_t)>& bytesOf, bool force) {
    const auto onFile = [](const std::string& file, const std::function<void()>& step) { OnFile(file, step); };
    for (const std::string& file : WriteNewFilesInto(folder, names, bytesOf, force, onFile))
        std::fprintf(Out(), "%s\n", Printable(file).c_str());
}

int ExtractCommand(const std::string& argument, const std::string& folder, bool force) {
    const TUserFile input = InputFile(argument);
    const TReadIcon icon = OnFile(input.name, [&] {
        const TShownAs shown(input.path, input.name);
        return ReadIconFile(input.path);
    });
    std::string stem = argument == "-" ? "icon" : NameOf(PathOf(argument).stem());
    if (stem.empty() || stem[0] == '.') stem = "icon" + stem;
    std::vector<std::string> names;
    std::map<std::string, int> seen;
    for (std::size_t i = 0; i < icon.images.size(); ++i) {
        std::string name = stem + "-" + icon.names[i];
        if (const int n = ++seen[name]; n > 1) name += "-" + std::to_string(n);
        names.push_back(name + ".png");
    }
    WriteNewFiles(folder, names, [&icon](std::size_t i) {
        const TDrawnImage& d = icon.images[i];
        return EncodePng({d.width, d.height, 6, 8, d.Rgba(), {}, {}});
    }, force);
    return 0;
}

// The platforms `set` writes for, from "windows,macos,linux,web".
std::vector<Platform> PlatformList(const QString& text) {
    const std::map<QString, Platform> known{{"windows", Platform::Windows}, {"macos", Platform::MacOs},
                                           {"linux", Platform::Linux}, {"web", Platform::Web}};
    std::vector<Platform> platforms;
    for (const QString& part : text.split(',')) {
        const auto found = known.find(part.trimmed().toLower());
        if (found == known.end()) throw UsageError("--for: " + part.toStdString() + " is not one of windows, macos, linux, web");
        if (std::find(platforms.begin(), platforms.end(), found->second) == platforms.end())
            platforms.push_back(found->second);
    }
    return platforms;
}

struct TSetRequest {
    TUserFile input;
    std::map<int, TUserFile> sources;
    std::string folder, name;
    std::vector<Platform> platforms;
    bool force = false, square = true, toSrgb = true;
    TWebSettings web;
    TPngEffort effort = TPngEffort::Quick;
};

// "white", "#336699": an opaque colour. The colours of an icon's plate and
// of a web manifest have no transparency: one that is not opaque is
// refused, never read as another.
Rgb ColourOf(const QCommandLineOption& option, const QString& text) {
    std::uint8_t alpha = 255;
    const std::optional<Rgb> colour = ParseColour(text.toStdString(), &alpha);
    const std::string name = "--" + option.names().back().toStdString();
    if (!colour) throw UsageError(name + ": " + text.toStdString() + " is not a colour");
    if (alpha != 255)
        throw UsageError(name + ": " + text.toStdString() + " is not opaque, and this colour cannot be transparent "
                         "(#RRGGBB or a colour name)");
    return *colour;
}

// The sizes --source names (SIZE=FILE), each once; standard input (-)
// named at most once in all, `input` counted.
std::map<int, QString> SourceFiles(const QStringList& values, bool inputIsStandardInput) {
    int fromStandardInput = inputIsStandardInput;
    for (const QString& value : values) fromStandardInput += value.endsWith("=-");
    if (fromStandardInput > 1) throw UsageError("standard input (-) can be named once");
    std::map<int, QString> files;
    for (const QString& value : values) {
        const qsizetype equals = value.indexOf('=');
        bool ok = false;
        const int size = value.left(equals).toInt(&ok);
        if (equals < 0 || !ok || value.size() == equals + 1)
            throw UsageError("--source takes SIZE=FILE, not " + value.toStdString());
        if (files.count(size)) throw UsageError("--source " + std::to_string(size) + " is given twice");
        files[size] = value.mid(equals + 1);
    }
    return files;
}

int SetCommand(const TSetRequest& request) {
    const TUserFile& input = request.input;
    TRenderer renderer(input, request.sources, request.square, request.toSrgb);
    const TGraphic* picture = renderer.Source(0).Graphic();
    // A drawing gives every size, each drawn at its size.
    const int side = renderer.Drawn(0) ? 1 << 20 : std::min(picture->Width(), picture->Height());
    // An SVG picture is also the freedesktop tree's scalable icon, as it is.
    const std::vector<std::uint8_t> svg = IsSvgFile(input.path) ? ReadWholeFile(input.path) : std::vector<std::uint8_t>{};
    std::vector<int> leftOut;
    std::vector<std::string> notWritten;
    const std::vector<TSetFile> files = IconSetFiles(
        request.platforms, request.name, side,
        [&renderer](const auto& wanted, bool mainPicture) { return RenderEach(renderer, wanted, mainPicture); }, svg, request.web, leftOut,
        request.effort, &notWritten);
    if (!leftOut.empty()) {
        std::string list;
        for (int n : leftOut) list += (list.empty() ? "" : ", ") + std::to_string(n);
        const auto [width, height] = renderer.SourceSize(0);
        Warn("pixvane: %s is %d x %d pixels: no image of %s pixels is written (a picture gives "
                     "sizes up to twice its own)\n",
                     input.name.c_str(), width, height, list.c_str());
    }
    if (files.empty()) throw std::runtime_error(input.name + ": the picture is too small for any of these icons");
    // A set written over a larger picture's would leave files of that
    // picture beside this one's: they are named, and nothing is written.
    std::vector<std::string> stale;
    for (const std::string& name : notWritten) {
        const std::string file = NameOf(PathOf(request.folder) / PathOf(name));
        if (PathKind(file) != TPathKind::Missing) stale.push_back(file);
    }
    if (!stale.empty()) {
        std::string list;
        for (const std::string& file : stale) list += (list.empty() ? "" : ", ") + file;
        throw std::runtime_error("Cannot write the set into \"" + request.folder + "\": it holds files of a larger " +
                                 "picture's set that this one does not write (" + list +
                                 "); remove them first, so that the set is of one picture");
    }
    std::vector<std::string> names;
    for (const TSetFile& file : files) names.push_back(file.path);
    WriteNewFiles(request.folder, names, [&files](std::size_t i) { return files[i].bytes; }, request.force);
    return 0;
}

// The command line's options, every command's.
struct TOptions {
    // No short -v: a build script's "-v" must not stand for --version and
    // end the run without the icon.
    const QCommandLineOption help{{"h", "help"}, "Show this help."};
    const QCommandLineOption version{"version", "Show the version."};
    const QCommandLineOption output{{"o", "output"}, "The file (or folder) to write.", "OUTPUT"};
    const QCommandLineOption depths{"depths", "Rows: bits per pixel (32, 24, 8, 4).", "LIST"};
    const QCommandLineOption sizes{"sizes", "Pixels square of each row's images.", "LIST"};
    const QCommandLineOption png{"png", "32-bit images stored as PNG, 1 to 256 pixels square.", "LIST"};
    const QCommandLineOption modern{"modern", "The Windows 10/11 set."};
    const QCommandLineOption source{"source", "Renders SIZE from FILE.", "SIZE=FILE"};
    const QCommandLineOption sheet{"sheet", "Also write a proof sheet of the icon.", "PREVIEW.png"};
    const QCommandLineOption force{"force", "Replace files of the names extract and set write."};
    const QCommandLineOption platforms{"for", "The platforms set writes icons for.", "LIST"};
    const QCommandLineOption name{"name", "The name of the icons set writes.", "NAME"};
    const QCommandLineOption pad{"pad", "Fit the picture into the square with transparent margins."};
    const QCommandLineOption background{"background", "What icons that may not be transparent are drawn over.", "COLOR"};
    const QCommandLineOption srgb{"srgb", "Convert a picture with a colour profile to sRGB first."};
    const QCommandLineOption from{"from", "Keep the images of OLD, replacing or adding the ones named.", "OLD"};
    const QCommandLineOption optimize{"optimize", "Search for the smallest PNG images (many times slower)."};
    const QCommandLineOption quiet{"quiet", "Show no progress on the terminal."};
    const QCommandLineOption stretch{"stretch", "Stretch a picture that is not square (set keeps its shape)."};
    const QCommandLineOption title{"title", "The site's name in the web manifest.", "TEXT"};
    const QCommandLineOption theme{"theme", "The web manifest's theme colour.", "COLOR"};
};

int RunCommand(const QCommandLineParser& parser, const TOptions& options);

int Run(const QStringList& arguments) {
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const TOptions o;
    parser.addOptions({o.help, o.version, o.output, o.depths, o.sizes, o.png, o.modern, o.source, o.sheet, o.force,
                       o.platforms, o.name, o.pad, o.background, o.srgb, o.from, o.optimize, o.quiet, o.stretch,
                       o.title, o.theme});
    const bool parsed = parser.parse(arguments);
    // A usage error of a named command is followed by that command's usage.
    const std::string named = parser.positionalArguments().value(0).toStdString();
    const std::string known = Examples.count(named) ? named : "";
    try {
        if (!parsed) throw UsageError(parser.errorText().toStdString());
        for (const QCommandLineOption& once :
             {o.output, o.depths, o.sizes, o.png, o.sheet, o.platforms, o.name, o.background, o.from, o.title, o.theme})
            if (parser.values(once).size() > 1)
                throw UsageError("--" + once.names().back().toStdString() + " is given more than once");
        if (parser.isSet(o.help)) {
            std::fprintf(Out(), "%s", known.empty() ? (std::string(Usage) + Help).c_str() : CommandHelp(known).c_str());
            return 0;
        }
        return RunCommand(parser, o);
    } catch (const CommandUsageError&) {
        throw;
    } catch (const UsageError& e) {
        if (known.empty()) throw;
        throw CommandUsageError(known, e.what());
    }
}

int RunCommand(const QCommandLineParser& parser, const TOptions& o) {
    const auto& [help, version, output, depths, sizes, png, modern, source, sheet, force, platforms, name, pad,
                 background, srgb, from, optimize, quiet, stretch, title, theme] = o;
    // Long runs say how far they are where a person watches the terminal.
    const bool showProgress = !parser.isSet(quiet) && StandardErrorIsTerminal();
    (void)help;
    if (parser.isSet(version)) {
        std::fprintf(Out(), "pixvane %s\n", qPrintable(QCoreApplication::applicationVersion()));
        return 0;
    }
    const QStringList words = parser.positionalArguments();
    const QString command = words.value(0);
    auto only = [&](std::initializer_list<QCommandLineOption> allowed, int count) {
        for (const QString& name : parser.optionNames()) {
            bool known = false;
            for (const auto& o : allowed) known = known || o.names().contains(name);
            if (!known)
                throw UsageError((name.size() == 1 ? "-" : "--") + name.toStdString() + " does not go with " +
                                 command.toStdString());
        }
        if (count >= 0 && words.size() != count)
            throw UsageError(command.toStdString() + " takes " + std::to_string(count - 1) + " file(s)");
    };
    // Names as bytes, exactly as the system gave them.
    auto bytes = [](const QString& name) { return ArgumentBytes(name); };
    if (command == "icon") {
        // With --from, INPUT may be left out.
        only({output, depths, sizes, png, modern, source, pad, srgb, from, optimize, quiet}, parser.isSet(from) ? -1 : 2);
        if (words.size() < 2 - parser.isSet(from) || words.size() > 2) throw UsageError("icon takes 1 file(s)");
        if (!parser.isSet(output)) throw UsageError("icon needs -o OUTPUT.ico or -o OUTPUT.icns");
        TIconRequest request;
        request.output = bytes(parser.value(output));
        const bool icns = EndsWithNoCase(request.output, ".icns");
        if (!icns && request.output != "-" && !EndsWithNoCase(request.output, ".ico"))
            throw UsageError("an icon is written to a name ending in .ico or .icns, or to - (standard output)");
        // Standard input can be read once: two pictures cannot both be it.
        const std::map<int, QString> sourceFiles =
            SourceFiles(parser.values(source), words.value(1) == "-" || parser.value(from) == "-");
        if (icns) {
            for (const auto& o : {depths, png, modern, from})
                if (parser.isSet(o)) throw UsageError("--" + o.names().back().toStdString() + " does not go with .icns");
            request.sizes = NumberList("sizes", parser.isSet(sizes) ? parser.value(sizes) : "16,32,64,128,256,512,1024",
                                       {16, 32, 64, 128, 256, 512, 1024});
        } else if (parser.isSet(modern)) {
            for (const auto& o : {depths, sizes, png})
                if (parser.isSet(o)) throw UsageError("--" + o.names().back().toStdString() + " does not go with --modern");
            request.images = IcoImages({32}, {16, 20, 24, 32, 40, 48, 64, 96}, {256});
        } else {
            std::vector<int> pngSizes;
            if (parser.isSet(png)) pngSizes = NumberList("png", parser.value(png), {}, 1, 256);
            if (!parser.isSet(from)) {
                request.images = IcoImages(
                    NumberList("depths", parser.isSet(depths) ? parser.value(depths) : "32,24,8,4", {32, 24, 8, 4}),
                    NumberList("sizes", parser.isSet(sizes) ? parser.value(sizes) : "48,32,24,16", {}, 1, 256), pngSizes);
            } else {
                // The sizes named: --sizes', or else those --source names
                // that --png does not.
                std::vector<int> named;
                if (parser.isSet(sizes)) named = NumberList("sizes", parser.value(sizes), {}, 1, 256);
                else
                    for (const auto& [size, file] : sourceFiles)
                        if (std::find(pngSizes.begin(), pngSizes.end(), size) == pngSizes.end()) named.push_back(size);
                if (named.empty() && pngSizes.empty())
                    throw UsageError("--from: name the images to replace or add (--sizes, --source or --png)");
                for (int n : named)
                    if (n < 1 || n > 256) throw UsageError("--source " + std::to_string(n) + ": an .ico holds 1 to 256 pixels square");
                request.from = InputFile(bytes(parser.value(from)));
                request.old = OnFile(request.from->name, [&] { return ReadIconImages(request.from->path); });
                if (parser.isSet(depths)) {
                    request.images = IcoImages(NumberList("depths", parser.value(depths), {32, 24, 8, 4}), named, pngSizes);
                } else {
                    request.images = IcoImagesAsIn(request.old.header, named, pngSizes);
                }
            }
        }
        for (const auto& [size, file] : sourceFiles) {
            const bool written = std::count(request.sizes.begin(), request.sizes.end(), size) +
                                     std::count_if(request.images.begin(), request.images.end(),
                                                   [size](const TIcoImage& image) { return image.size == size; }) > 0;
            if (!written) throw UsageError("--source " + std::to_string(size) + ": the icon has no image of that size");
            request.sources[size] = InputFile(bytes(file));
        }
        if (words.size() < 2) {
            for (const TIcoImage& image : request.images)
                if (!request.sources.count(image.size))
                    throw UsageError("the " + std::to_string(image.size) + " image needs a picture: give INPUT or --source " +
                                     std::to_string(image.size) + "=FILE");
        } else {
            request.input = InputFile(bytes(words[1]));
        }
        request.square = parser.isSet(pad);
        request.toSrgb = parser.isSet(srgb);
        if (parser.isSet(optimize)) request.effort = TPngEffort::Smallest;
        const TProgressLine progress(showProgress);
        return icns ? IcnsCommand(request) : IcoCommand(request);
    }
    if (command == "set") {
        only({output, force, platforms, name, pad, stretch, source, background, theme, title, optimize, quiet}, 2);
        if (!parser.isSet(output)) throw UsageError("set needs -o FOLDER");
        const std::string input = bytes(words[1]);
        std::string named = parser.isSet(name) ? bytes(parser.value(name))
                                               : input == "-" ? "icon" : NameOf(PathOf(input).stem());
        if (parser.isSet(name) && (named.empty() || named.find('/') != std::string::npos || named[0] == '.'))
            throw UsageError("--name: a name of a file, without folders, not starting with a dot");
        if (named.empty() || named[0] == '.') named = "icon" + named;
        TSetRequest request;
        request.platforms = PlatformList(parser.isSet(platforms) ? parser.value(platforms) : "windows,macos,linux,web");
        if (parser.isSet(background)) request.web.background = ColourOf(background, parser.value(background));
        request.web.theme = parser.isSet(theme) ? ColourOf(theme, parser.value(theme)) : request.web.background;
        // The site's name as text, whatever bytes the file's name is made of.
        request.web.title = (parser.isSet(title) ? parser.value(title) : QString::fromUtf8(named.c_str())).toStdString();
        if (parser.isSet(title) && parser.value(title).trimmed().isEmpty()) throw UsageError("--title: the site's name is empty");
        request.name = named;
        request.folder = bytes(parser.value(output));
        request.force = parser.isSet(force);
        if (parser.isSet(pad) && parser.isSet(stretch)) throw UsageError("--pad and --stretch do not go together");
        // A set keeps the picture's shape unless told to stretch it.
        request.square = !parser.isSet(stretch);
        if (parser.isSet(optimize)) request.effort = TPngEffort::Smallest;
        const std::vector<int> setSizes = IconSetSizes(request.platforms);
        for (const auto& [size, file] : SourceFiles(parser.values(source), input == "-")) {
            if (std::find(setSizes.begin(), setSizes.end(), size) == setSizes.end())
                throw UsageError("--source " + std::to_string(size) + ": the set has no image of that size");
            request.sources[size] = InputFile(bytes(file));
        }
        request.input = InputFile(input);
        const TProgressLine progress(showProgress);
        return SetCommand(request);
    }
    if (command == "convert") {
        only({quiet}, 3);
        const TProgressLine progress(showProgress);
        return ConvertCommand(bytes(words[1]), bytes(words[2]));
    }
    if (command == "inspect") {
        only({sheet}, 2);
        return InspectCommand(bytes(words[1]), bytes(parser.value(sheet)));
    }
    if (command == "extract") {
        only({output, force}, 2);
        if (!parser.isSet(output)) throw UsageError("extract needs -o FOLDER");
        return ExtractCommand(bytes(words[1]), bytes(parser.value(output)), parser.isSet(force));
    }
    throw UsageError(command.isEmpty() ? "no command" : "unknown command " + command.toStdString());
}

}  // namespace

QStringList ArgumentsAsText(int argc, char** argv) {
    QStringList list;
    for (int a = 0; a < argc; ++a) {
        const std::string text = argv[a];
        QString decoded;
        for (std::size_t i = 0; i < text.size();) {
            const std::size_t n = Utf8Length(text, i);
            // Characters of the escapes' own range are escaped too, byte by
            // byte: a name that holds them is read back as itself.
            const QString character = n ? QString::fromUtf8(text.data() + i, qsizetype(n)) : QString();
            const bool escapesRange = character.size() == 1 && character[0].unicode() >= EscapedByte &&
                                      character[0].unicode() <= EscapedByte + 0xff;
            if (n && !escapesRange) {
                decoded += character;
                i += n;
            } else {
                decoded += QChar(char16_t(EscapedByte + static_cast<unsigned char>(text[i++])));
            }
        }
        list << decoded;
    }
    return list;
}

std::string ArgumentBytes(const QString& text) {
    std::string bytes;
    QString run;
    auto flush = [&] {
        bytes += run.toStdString();
        run.clear();
    };
    for (const QChar c : text) {
        if (c.unicode() >= EscapedByte && c.unicode() <= EscapedByte + 0xff) {
            flush();
            bytes += static_cast<char>(c.unicode() - EscapedByte);
        } else {
            run += c;
        }
    }
    flush();
    return bytes;
}

bool IsCommandLine(const char* firstArgument) {
    if (!firstArgument) return false;
    return firstArgument[0] == '-' || std::strcmp(firstArgument, "icon") == 0 ||
           std::strcmp(firstArgument, "convert") == 0 || std::strcmp(firstArgument, "inspect") == 0 ||
           std::strcmp(firstArgument, "extract") == 0 || std::strcmp(firstArgument, "set") == 0;
}

int RunCommandLine(const QStringList& arguments) {
    // Listings reach standard output in one go at the end, where a failed
    // write is seen with its cause.
    static char buffer[1 << 20];
    std::setvbuf(Out(), buffer, _IOFBF, sizeof buffer);
    try {
        const int status = Run(arguments);
        errno = 0;
        if (std::fflush(Out()) != 0 || std::ferror(Out()))
            throw std::runtime_error(std::string("Cannot write to standard output. ") + std::strerror(errno ? errno : EIO));
        return status;
    } catch (const CommandUsageError& e) {
        std::fprintf(stderr, "pixvane: %s\n%s", Printable(e.what()).c_str(), CommandUsage(e.command).c_str());
        return 2;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "pixvane: %s\n%s", Printable(e.what()).c_str(), Usage);
        return 2;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "pixvane: Out of memory\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pixvane: %s\n", Printable(e.what()).c_str());
    }
    return 1;
}

}  // namespace pixvane
