// Times "Create all icons" on big pictures and sets it beside ImageMagick
// doing the same work the usual ways:
//   A  Pixvane: load the picture, "Create all icons", save all sixteen
//   B  the twenty recipes as twenty separate convert processes
//   C  one convert process that reads the input once, applies each recipe's
//      options before -resize once (mpr:), then does the twenty resizes
//   D  convert SRC -define icon:auto-resize=48,32,24,16 out.ico (4 images)
//   load alone: Pixvane's "Load Image..." (timed inside the program, with
//      the process's peak memory) against convert INPUT out.png
// Each row is the median wall time of several runs and the peak resident
// memory of the process that did the work. It also checks that Pixvane's
// outputs are byte for byte those of running each conversion on its own.
// The inputs: a colour logo and a photo-like picture of today's sizes, the
// logo at 256 x 256 in colour, in grey and as a 256-colour palette, the
// logo with 16 bits a sample, a 25-megapixel photo-like picture, a 12 MP
// opaque plasma (many colours), and a 42 MP RGBA picture run under Debian's
// own ImageMagick limits (the others get roomy ones). Each comparison runs
// right after A in each round; processor time is shown beside wall time.
//
//   pixvane_bench [runs] [input names...]   (default 3 runs, every input)
#include <QApplication>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <iostream>
#include <sstream>

#include "render/Renditions.h"
#include "mainwindow/Main.h"

namespace fs = std::filesystem;
using namespace pixvane;

namespace {

struct Measure {
    double seconds = 0;
    double cpuSeconds = 0;
    long peakKb = 0;
    bool failed = false;
};

// Runs argv as a child process; its wall and processor time and peak
// memory. A failure ends the benchmark, unless it may fail.
Measure RunChild(const std::vector<std::string>& argv, bool mayFail = false) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    const bool failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    if (failed && !mayFail) {
        std::cerr << "failed:";
        for (auto& a : argv) std::cerr << ' ' << a;
        std::cerr << '\n';
        std::exit(1);
    }
    return {seconds, cpu, usage.ru_maxrss, failed};
}

std::vector<std::string> Shell(const std::string& command) { return {"/bin/sh", "-c", command}; }

std::string Quote(const std::string& s) { return "'" + s + "'"; }

std::string DitherMethod() { return TMagickImage::LibraryArguments({"in", "-dither", "out"})[2]; }

// What users would run instead for the Windows 10/11 set and for .icns:
// ImageMagick's auto-resize and Pillow's writers, beside Pixvane's command
// line; each run's file is kept for its size.
constexpr char ModernSizes[] = "256,96,64,48,40,32,24,20,16";

std::vector<std::string> Pillow(const std::string& input, const std::string& output, bool icns) {
    const std::string save = icns ? "im.save(sys.argv[2])"
                                  : "im.save(sys.argv[2], sizes=[(n, n) for n in (" + std::string(ModernSizes) + ")])";
    return {"/usr/bin/python3", "-c", "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n" + save,
            input, output};
}

struct ModernRuns {
    std::vector<Measure> pixvaneIco, magickIco, pillowIco, pixvaneIcns, pillowIcns, pixvaneStart, magickStart;
    std::vector<Measure> smallestIcns, pixvaneSet, smallestSet, iconGen;
};

// icon-gen, the npm generator of every platform's icons, installed once
// into the build folder where npm is there; empty where it cannot be.
const std::string& IconGen() {
    static const std::string program = [] {
        const std::string prefix = (fs::path(PIXVANE_PROGRAM).parent_path() / "bench-npm").string();
        const std::string bin = prefix + "/node_modules/.bin/icon-gen";
        if (fs::exists(bin)) return bin;
        if (std::system("command -v npm >/dev/null 2>&1") != 0) return std::string();
        const Measure m = RunChild(Shell("npm install --prefix " + Quote(prefix) +
                                         " --no-audit --no-fund --silent icon-gen@5 >/dev/null 2>&1"),
                                   true);
        return !m.failed && fs::exists(bin) ? bin : std::string();
    }();
    return program;
}

// icon-gen takes a drawing (or PNG files of every size): the picture in an
// SVG of its size, which it draws at each size, as a user with one PNG
// would hand it over.
std::string AsDrawing(const std::string& input, const std::string& folder) {
    const std::string svg = folder + fs::path(input).stem().string() + ".svg";
    if (!fs::exists(svg))
        RunChild(Shell("printf '<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%s\" height=\"%s\"><image "
                       "width=\"%s\" height=\"%s\" href=\"data:image/png;base64,' $(identify -format '%w %h %w %h' " +
                       Quote(input) + ") > " + Quote(svg) + " && base64 -w0 " + Quote(input) + " >> " + Quote(svg) +
                       " && printf '\"/></svg>' >> " + Quote(svg)));
    return svg;
}

void RunModern(const std::string& input, const std::string& folder, ModernRuns& runs) {
    runs.pixvaneIco.push_back(RunChild({PIXVANE_PROGRAM, "icon", input, "--modern", "-o", folder + "pixvane.ico"}));
    runs.magickIco.push_back(RunChild(
        {"convert", input, "-define", std::string("icon:auto-resize=") + ModernSizes, folder + "magick.ico"}));
    runs.pillowIco.push_back(RunChild(Pillow(input, folder + "pillow.ico", false), true));
    runs.pixvaneIcns.push_back(RunChild({PIXVANE_PROGRAM, "icon", input, "-o", folder + "pixvane.icns"}));
    runs.pillowIcns.push_back(RunChild(Pillow(input, folder + "pillow.icns", true), true));
    runs.smallestIcns.push_back(RunChild({PIXVANE_PROGRAM, "icon", input, "-o", folder + "smallest.icns", "--optimize"}));
    // Every platform's icons: Pixvane's set against icon-gen's (.ico, .icns
    // and the web's favicons).
    for (const char* set : {"set", "set-smallest", "icon-gen"}) {
        fs::remove_all(folder + set);
        fs::create_directories(folder + set);
    }
    // (set lists the files it writes.)
    runs.pixvaneSet.push_back(RunChild(Shell(Quote(PIXVANE_PROGRAM) + " set " + Quote(input) + " -o " +
                                             Quote(folder + "set") + " --force >/dev/null")));
    runs.smallestSet.push_back(RunChild(Shell(Quote(PIXVANE_PROGRAM) + " set " + Quote(input) + " -o " +
                                              Quote(folder + "set-smallest") + " --force --optimize >/dev/null")));
    if (!IconGen().empty()) runs.iconGen.push_back(RunChild({IconGen(), "-i", AsDrawing(input, folder), "-o", folder + "icon-gen"}));
    // What every command costs before its work: the program's start.
    runs.pixvaneStart.push_back(RunChild({PIXVANE_PROGRAM, "--version"}));
    runs.magickStart.push_back(RunChild({"convert", "-version"}));
}

Measure Median(std::vector<Measure> runs);

// The PNG images of Pixvane's .icns made with --optimize against what
// optipng -o2 makes of each, keeping its layout (RGBA, which the file
// needs): none larger.
bool ReportPngSizes(const std::string& folder) {
    if (std::system("command -v optipng >/dev/null 2>&1") != 0) {
        std::printf("  optipng is not installed: the PNG images' sizes are not compared\n");
        return true;
    }
    std::vector<std::vector<std::uint8_t>> pngs;
    auto read = [](const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    auto number = [](const std::vector<std::uint8_t>& b, std::size_t at, int bytes, bool little) {
        std::uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= std::uint32_t(b.at(at + i)) << 8 * (little ? i : bytes - 1 - i);
        return v;
    };
    const auto icns = read(folder + "smallest.icns");
    for (std::size_t at = 8; at + 8 <= icns.size();) {
        const std::uint32_t length = number(icns, at + 4, 4, false);
        // The PNG elements (16 and 32 are run-length coded, beside masks).
        if (length > 16 && icns[at + 9] == 'P' && icns[at + 10] == 'N' && icns[at + 11] == 'G')
            pngs.emplace_back(icns.begin() + at + 8, icns.begin() + at + length);
        at += length;
    }
    int larger = 0;
    for (std::size_t i = 0; i < pngs.size(); ++i) {
        const std::string ours = folder + "png-" + std::to_string(i) + ".png", theirs = folder + "optipng.png";
        std::ofstream(ours, std::ios::binary).write(reinterpret_cast<const char*>(pngs[i].data()), pngs[i].size());
        fs::remove(theirs);
        if (std::system(("optipng -quiet -o2 -nx -out " + Quote(theirs) + " " + Quote(ours)).c_str()) != 0 ||
            pngs[i].size() > fs::file_size(theirs))
            ++larger;
    }
    std::printf("  --optimize's PNG images (H2) against optipng -o2: %zu compared, %d larger (target: none)\n",
                pngs.size(), larger);
    return larger == 0;
}

// The modern set's and the .icns rows: Pixvane against the faster peer in
// wall and processor time (target at most 0.7), peak memory at most the
// peers', and each file's bytes.
bool ReportModern(const ModernRuns& runs, const std::string& folder) {
    auto bytes = [&folder](const char* file) {
        std::error_code error;
        const auto size = fs::file_size(folder + file, error);
        return error ? 0.0 : size / 1024.0;
    };
    auto row = [&](const char* label, const Measure& m, const char* file) {
        if (m.failed) std::printf("  %-48s %9s\n", label, "failed");
        else std::printf("  %-48s %9.2f %9.2f %12.0f %9.1f\n", label, m.seconds, m.cpuSeconds, m.peakKb / 1024.0, bytes(file));
    };
    const Measure E = Median(runs.pixvaneIco), F = Median(runs.magickIco), G = Median(runs.pillowIco);
    const Measure H = Median(runs.pixvaneIcns), I = Median(runs.pillowIcns), H2 = Median(runs.smallestIcns);
    std::printf("  %-48s %9s %9s %12s %9s\n", "the modern set and .icns", "wall s", "CPU s", "peak MB", "file KB");
    row("E  pixvane icon --modern", E, "pixvane.ico");
    row("F  convert -define icon:auto-resize=256,...,16", F, "magick.ico");
    row("G  Pillow Image.save(.ico, sizes=[256,...,16])", G, "pillow.ico");
    row("H  pixvane icon -o .icns", H, "pixvane.icns");
    row("I  Pillow Image.save(.icns)", I, "pillow.icns");
    row("H2 pixvane icon -o .icns --optimize", H2, "smallest.icns");
    bool met = true;
    auto against = [&met](const char* label, const Measure& ours, std::initializer_list<Measure> peers,
                          double cpuTarget = 0.7) {
        double wall = 1e9, cpu = 1e9;
        long peak = 0;
        for (const Measure& p : peers) {
            if (p.failed) continue;
            wall = std::min(wall, p.seconds);
            cpu = std::min(cpu, p.cpuSeconds);
            peak = std::max(peak, p.peakKb);
        }
        if (peak == 0) return;
        const bool ok = ours.seconds / wall <= 0.7 && ours.cpuSeconds / cpu <= cpuTarget && ours.peakKb <= peak;
        std::printf("  %s against the faster peer: wall %.2f (target <= 0.7), CPU %.2f (target <= %.1f), peak memory %s "
                    "the peers'\n",
                    label, ours.seconds / wall, ours.cpuSeconds / cpu, cpuTarget, ours.peakKb <= peak ? "within" : "ABOVE");
        met = met && ok;
    };
    against("E", E, {F, G});
    against("H", H, {I}, 1.2);
    const bool noLarger = bytes("pixvane.icns") <= bytes("pillow.icns");
    std::printf("  H's file against Pillow's: %s\n", noLarger ? "no larger" : "LARGER");
    met = met && noLarger;
    // Every platform's set.
    auto folderBytes = [&folder](const char* set) {
        double total = 0;
        std::error_code error;
        for (const auto& entry : fs::recursive_directory_iterator(folder + set, error))
            if (entry.is_regular_file()) total += entry.file_size() / 1024.0;
        return total;
    };
    const Measure L = Median(runs.pixvaneSet), L2 = Median(runs.smallestSet);
    std::printf("  %-48s %9s %9s %12s %9s\n", "every platform's icons", "wall s", "CPU s", "peak MB", "files KB");
    auto setRow = [&](const char* label, const Measure& m, const char* set) {
        std::printf("  %-48s %9.2f %9.2f %12.0f %9.1f\n", label, m.seconds, m.cpuSeconds, m.peakKb / 1024.0, folderBytes(set));
    };
    setRow("L  pixvane set (all platforms)", L, "set");
    setRow("L2 pixvane set --optimize", L2, "set-smallest");
    if (runs.iconGen.empty()) {
        std::printf("  N  icon-gen: not run (npm, or the npm registry, is not there)\n");
    } else {
        const Measure N = Median(runs.iconGen);
        setRow("N  icon-gen 5 (ico, icns, favicons; from an SVG)", N, "icon-gen");
        const bool fast = L.cpuSeconds / N.cpuSeconds <= 0.7;
        std::printf("  L against N: CPU %.2f (target <= 0.7), wall %.2f\n", L.cpuSeconds / N.cpuSeconds, L.seconds / N.seconds);
        met = met && fast;
    }
    const Measure J = Median(runs.pixvaneStart), K = Median(runs.magickStart);
    std::printf("  %-48s %9s %9s %12s\n", "the start of a command", "wall ms", "CPU ms", "peak MB");
    for (const auto& [label, m] : {std::pair{"J  pixvane --version", J}, std::pair{"K  convert -version", K}})
        std::printf("  %-48s %9.1f %9.1f %12.1f\n", label, m.seconds * 1000, m.cpuSeconds * 1000, m.peakKb / 1024.0);
    const bool started = J.seconds <= K.seconds && J.cpuSeconds <= K.cpuSeconds && J.peakKb <= K.peakKb;
    std::printf("  J against K: wall %.2f, CPU %s, peak memory %.2f (targets <= 1)\n", J.seconds / K.seconds,
                J.cpuSeconds <= K.cpuSeconds ? "within" : "ABOVE", double(J.peakKb) / K.peakKb);
    met = met && started;
    met = ReportPngSizes(folder) && met;
    return met;
}

Measure VariantB(const std::string& input, const std::string& folder) {
    Measure total;
    for (const auto& list : GridArguments(input, folder)) {
        std::vector<std::string> argv{"convert"};
        for (const auto& a : TMagickImage::LibraryArguments(list)) argv.push_back(a);
        const Measure m = RunChild(argv);
        total.seconds += m.seconds;
        total.cpuSeconds += m.cpuSeconds;
        total.peakKb = std::max(total.peakKb, m.peakKb);
    }
    return total;
}

Measure VariantC(const std::string& input, const std::string& folder, bool mayFail) {
    std::vector<std::string> argv{"convert", input, "-write", "mpr:src", "+delete"};
    const std::vector<std::vector<std::string>> before = {
        {"-matte"}, {"+matte"}, {"-colors", "256", "-dither", DitherMethod()},
        {"-colors", "16", "-dither", DitherMethod()}, {"-fx", "A", "-negate", "+matte"}};
    for (int r = 1; r <= SlotRows; ++r) {
        argv.insert(argv.end(), {"(", "mpr:src"});
        argv.insert(argv.end(), before[r - 1].begin(), before[r - 1].end());
        argv.insert(argv.end(), {"-write", "mpr:k" + std::to_string(r), "+delete", ")"});
    }
    for (int r = 1; r <= SlotRows; ++r) {
        for (int c = 1; c <= SlotColumns; ++c) {
            const std::string size = std::to_string(IconSizes[c]);
            argv.insert(argv.end(), {"(", "mpr:k" + std::to_string(r), "-resize", size + "x" + size + "!"});
            if (r == MaskRow) argv.insert(argv.end(), {"-threshold", "65534"});
            argv.insert(argv.end(), {"-write", folder + RenditionFileName(IconSizes[c], IconKinds[r]), "+delete", ")"});
        }
    }
    argv.insert(argv.end(), {"-size", "1x1", "xc:none", "null:"});  // convert wants an image to end on
    return RunChild(argv, mayFail);
}

Measure VariantD(const std::string& input, const std::string& folder) {
    return RunChild({"convert", input, "-define", "icon:auto-resize=48,32,24,16", folder + "auto.ico"});
}

// Child mode: Pixvane's own path, headless.
class Answers : public IUserInterface {
public:
    std::vector<std::string> files;
    bool Execute(TFileDialog& dialog, QWidget*) override {
        dialog.FileName = QString::fromStdString(files.at(next_++));
        return true;
    }
    void ShowError(const QString& text, QWidget*) override {
        std::cerr << "error box: " << text.toStdString() << '\n';
        std::exit(2);
    }
    void ShowWarning(const QString& text, QWidget*) override { std::cerr << "warning box: " << text.toStdString() << '\n'; }
    bool AskKeepOthers(const QString&, QWidget*) override { return true; }

private:
    std::size_t next_ = 0;
};

double PeakMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

int RunPixvane(int argc, char** argv, bool reuse, bool loadOnly) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    RegisterPngFormat();
    QApplication application(argc, argv);
    const std::string input = argv[2];
    WorkDir = argv[3];
    auto answers = std::make_shared<Answers>();
    answers->files = {input, WorkDir + "icon.ico"};
    TFormMain form(std::make_unique<TMagickImage>(reuse, reuse ? WorkDir : ""), answers);
    const bool verbose = qEnvironmentVariableIsSet("PIXVANE_BENCH_VERBOSE");
    auto timed = [&](const char* what, auto command) {
        const auto start = std::chrono::steady_clock::now();
        form.Run(command);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (verbose) std::fprintf(stderr, "  %-8s %.2f s, peak so far %.0f MB\n", what, seconds, PeakMegabytes());
        return seconds;
    };
    const double load = timed("load", [&] { form.ButtonLoadImageClick(); });
    if (loadOnly) {
        // The button's own time, without starting the program.
        std::ofstream(WorkDir + "load-seconds") << load << '\n';
        return 0;
    }
    timed("create", [&] { form.BitBtnCreateClick(); });
    timed("save", [&] { form.ButtonSaveIconClick(); });
    return 0;
}

Measure Median(std::vector<Measure> runs) {
    std::sort(runs.begin(), runs.end(), [](auto& a, auto& b) { return a.seconds < b.seconds; });
    Measure m = runs[runs.size() / 2];
    for (const auto& r : runs) m.peakKb = std::max(m.peakKb, r.peakKb);
    return m;
}

std::vector<std::string> OutputsDiffering(const std::string& a, const std::string& b) {
    std::vector<std::string> differing;
    std::vector<std::string> names{"icon.ico"};
    for (int r = 1; r <= SlotRows; ++r)
        for (int c = 1; c <= SlotColumns; ++c) names.push_back(RenditionFileName(IconSizes[c], IconKinds[r]));
    for (const auto& name : names)
        if (ReadWholeFile(a + name) != ReadWholeFile(b + name)) differing.push_back(name);
    return differing;
}

struct Input {
    const char* name;
    const char* recipe;     // convert arguments that draw it, before the output name
    const char* sameSize;   // the colour picture of the same size, for grey, palette and 16 bits
    bool tightTargets = false;  // CPU <= 0.25 and wall <= 0.15 of C
    bool debianPolicy = false;  // run under Debian's own limits: A must finish; B is left out
};

// The photo-like picture: gradients, a fractal and noise under a soft alpha.
#define PHOTO(size)                                                                                       \
    "-seed 42 -size " size " plasma:fractal \\( -size " size " gradient:navy-orange \\) -compose overlay " \
    "-composite -attenuate 0.4 +noise Gaussian \\( -size " size " radial-gradient:white-black -level 0,60% \\) " \
    "-alpha off -compose CopyOpacity -composite -depth 8"
#define LOGO                                                                                            \
    "-size 1024x1024 xc:none -fill '#1e5adc' -draw 'circle 512,512 512,110' -fill '#f0c020' "           \
    "-draw 'roundrectangle 340,340 684,684 60,60' -blur 0x14"

const Input Inputs[] = {
    {"logo-1024.png", LOGO " -depth 8", nullptr},
    // Artwork of many colours under a varied alpha, and a flat logo of five.
    {"busy-1024.png", "-seed 7 -size 1024x1024 plasma:fractal \\( -seed 3 -size 1024x1024 plasma:fractal -colorspace Gray "
                      "\\) -alpha off -compose CopyOpacity -composite -depth 8", nullptr},
    {"flat-1024.png", "-size 1024x1024 xc:none +antialias -fill '#1e5adc' -draw 'circle 512,512 512,110' -fill "
                      "'#f0c020' -draw 'rectangle 340,340 684,684' -fill white -draw 'circle 512,512 512,440' -depth 8",
     nullptr},
    {"photo-4000x3000.png", PHOTO("4000x3000"), nullptr},
    {"logo-256.png", LOGO " -resize 256x256 -depth 8", nullptr},
    {"grey-256.png", LOGO " -resize 256x256 -background white -flatten -colorspace Gray -depth 8", "logo-256.png"},
    {"palette-256.png", LOGO " -resize 256x256 -background white -flatten -colors 256 -depth 8 -define png:format=png8",
     "logo-256.png"},
    {"logo16-1024.png", LOGO " -depth 16", "logo-1024.png"},
    {"photo-5000x5000.png", PHOTO("5000x5000"), nullptr},
    // Opaque, many colours: ImageMagick's slowest case is not its reduction.
    {"plasma-4000x3000.png", "-seed 11 -size 4000x3000 plasma:fractal -depth 8", nullptr, true},
    {"rgba-7500x5600.png", "-size 7500x5600 gradient:red-blue \\( -size 7500x5600 radial-gradient:white-black \\) -alpha off "
                           "-compose CopyOpacity -composite -depth 16", nullptr, false, true},
    // Too large for the library to hold a reduced copy beside it under
    // Debian's limits, though one "convert -resize" makes it.
    {"rgba-10000x10000.png", "-size 10000x10000 gradient:red-blue \\( -size 10000x10000 radial-gradient:white-black \\) "
                             "-alpha off -compose CopyOpacity -composite -depth 16", nullptr, false, true},
};

void MakeInput(const fs::path& folder, const Input& input) {
    RunChild(Shell(std::string("convert ") + input.recipe + " " + Quote((folder / input.name).string())));
}

const char* const RoomyPolicy = R"(<?xml version="1.0" encoding="UTF-8"?>
<policymap>
  <policy domain="resource" name="memory" value="16GiB"/>
  <policy domain="resource" name="map" value="16GiB"/>
  <policy domain="resource" name="area" value="1GP"/>
  <policy domain="resource" name="disk" value="16GiB"/>
</policymap>
)";

std::string ProcessorName() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);)
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    return "unknown processor";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4) {
        const std::string mode = argv[1];
        if (mode == "--pixvane" || mode == "--plain" || mode == "--load")
            return RunPixvane(argc, argv, mode != "--plain", mode == "--load");
    }
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::vector<const Input*> chosen;
    for (const Input& input : Inputs)
        if (argc <= 2 || std::find_if(argv + 2, argv + argc, [&](const char* a) { return input.name == std::string(a); }) !=
                             argv + argc)
            chosen.push_back(&input);
    const fs::path root = fs::temp_directory_path() / ("pixvane-bench-" + std::to_string(getpid()));
    fs::create_directories(root);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // rows as they come, also into a file
    // Qt warns about every run without a runtime folder; give the runs one.
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        fs::create_directory(root / "runtime");
        fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    }
    // Debian's policy keeps ImageMagick's pixels within 256 MiB of memory
    // and 512 MiB of mapped memory, then on disk up to 1 GiB: one convert
    // process (C) cannot finish the 25-megapixel picture under it. Every
    // run here gets limits that keep its pixels in memory.
    fs::create_directory(root / "policy");
    std::ofstream(root / "policy" / "policy.xml") << RoomyPolicy;
    setenv("MAGICK_CONFIGURE_PATH", (root / "policy").c_str(), 1);
    std::cout << "On " << ProcessorName() << ", " << std::thread::hardware_concurrency() << " threads" << std::endl;
    std::cout << "Generating inputs in " << root << "..." << std::endl;
    for (const Input* input : chosen) MakeInput(root, *input);
    // A build checks its fast paths against the library on its first run
    // and keeps the verdict: time what every later run costs.
    const Input warmUp{"warm-up.png", LOGO " -resize 64x64 -depth 8", nullptr};
    MakeInput(root, warmUp);
    fs::create_directories(root / "warm-up");
    RunChild({"/proc/self/exe", "--pixvane", (root / warmUp.name).string(), (root / "warm-up").string() + "/"});
    bool allMet = true;
    for (const Input* chosenInput : chosen) {
        const std::string name = chosenInput->name;
        const std::string input = (root / name).string();
        auto folder = [&](const std::string& what) {
            fs::create_directories(root / what);
            return (root / what).string() + "/";
        };
        // Under Debian's own policy: its limits for every process of this input.
        if (chosenInput->debianPolicy) unsetenv("MAGICK_CONFIGURE_PATH");
        std::vector<Measure> a, b, c, d, load, plainLoad, same;
        ModernRuns modern;
        const std::string sameInput = chosenInput->sameSize ? (root / chosenInput->sameSize).string() : "";
        if (!sameInput.empty() && !fs::exists(sameInput)) MakeInput(root, *std::find_if(std::begin(Inputs), std::end(Inputs), [&](const Input& i) { return std::string(i.name) == chosenInput->sameSize; }));
        for (int i = 0; i < runs; ++i) {
            // Each comparison runs right after A, under the same load.
            a.push_back(RunChild({"/proc/self/exe", "--pixvane", input, folder("A")}));
            if (!sameInput.empty()) same.push_back(RunChild({"/proc/self/exe", "--pixvane", sameInput, folder("S")}));
            c.push_back(VariantC(input, folder("C"), chosenInput->debianPolicy));
            if (!chosenInput->debianPolicy) b.push_back(VariantB(input, folder("B")));
            d.push_back(VariantD(input, folder("D")));
            Measure loaded = RunChild({"/proc/self/exe", "--load", input, folder("L")});
            std::ifstream(folder("L") + "load-seconds") >> loaded.seconds;
            load.push_back(loaded);
            plainLoad.push_back(RunChild({"convert", input, folder("L") + "out.png"}));
            if (!chosenInput->debianPolicy) RunModern(input, folder("M"), modern);
        }
        // The reference, each conversion on its own, cannot be made under
        // Debian's limits (the library's reductions fail there): it is made
        // under roomy ones.
        if (chosenInput->debianPolicy) setenv("MAGICK_CONFIGURE_PATH", (root / "policy").c_str(), 1);
        RunChild({"/proc/self/exe", "--plain", input, folder("plain")});
        const auto differing = OutputsDiffering(folder("A"), folder("plain"));
        const Measure A = Median(a), C = Median(c), D = Median(d), L = Median(load), P = Median(plainLoad);
        const Measure B = b.empty() ? Measure{} : Median(b);
        std::printf("\n%s (median of %d runs%s)\n", name.c_str(), runs,
                    chosenInput->debianPolicy ? ", under Debian's own ImageMagick limits" : "");
        std::printf("  %-48s %9s %9s %12s\n", "", "wall s", "CPU s", "peak MB");
        auto row = [](const char* label, const Measure& m) {
            if (m.failed) std::printf("  %-48s %9s\n", label, "failed");
            else std::printf("  %-48s %9.2f %9.2f %12.0f\n", label, m.seconds, m.cpuSeconds, m.peakKb / 1024.0);
        };
        row("A  Pixvane: load, create all icons, save", A);
        if (!b.empty()) row("B  twenty separate convert processes", B);
        row("C  one convert process, mpr: reuse", C);
        row("D  convert -define icon:auto-resize (4 images)", D);
        row("   Pixvane: \"Load Image...\" alone (in process)", L);
        row("   convert INPUT out.png", P);
        bool met = !A.failed;
        if (!C.failed) {
            const double ac = A.seconds / C.seconds, cpu = A.cpuSeconds / C.cpuSeconds, memory = double(A.peakKb) / C.peakKb;
            const double acTarget = chosenInput->tightTargets ? 0.15 : 0.3;
            std::printf("  A/C wall %.3f (target <= %.2f)   CPU %.3f%s   A/D %.2f\n", ac, acTarget, cpu,
                        chosenInput->tightTargets ? " (target <= 0.25)" : "", A.seconds / D.seconds);
            std::printf("  peak memory A/C %.2f (target <= 1)\n", memory);
            met = met && ac <= acTarget && memory <= 1 && (!chosenInput->tightTargets || cpu <= 0.25);
        } else {
            std::printf("  C failed under these limits; A finished: %s\n", A.failed ? "no" : "yes");
        }
        if (!b.empty()) {
            std::printf("  A/B %.3f (target <= 0.1)\n", A.seconds / B.seconds);
            met = met && A.seconds / B.seconds <= 0.1;
        }
        const double loadRatio = L.seconds / P.seconds;
        std::printf("  load alone / convert %.2f (target <= 1.2)\n", loadRatio);
        met = met && loadRatio <= 1.2;
        if (!same.empty()) {
            // Paired: each run of the colour picture right after this one's.
            std::vector<double> ratios;
            for (std::size_t i = 0; i < a.size(); ++i) ratios.push_back(a[i].seconds / same[i].seconds);
            std::sort(ratios.begin(), ratios.end());
            const double ratio = ratios[ratios.size() / 2];
            std::printf("  A against %s %.2f, median of paired runs (target <= 1.5)\n", chosenInput->sameSize, ratio);
            met = met && ratio <= 1.5;
        }
        std::printf("  outputs against separate conversions%s: %s\n",
                    chosenInput->debianPolicy ? " (made under roomy limits)" : "",
                    differing.empty() ? "identical (20 renditions and the .ICO)" : "DIFFERENT");
        for (const auto& file : differing) std::printf("    differs: %s\n", file.c_str());
        if (!modern.pixvaneIco.empty()) met = ReportModern(modern, folder("M")) && met;
        allMet = allMet && met && differing.empty();
    }
    std::printf("\n%s\n", allMet ? "All targets met." : "Some targets missed.");
    fs::remove_all(root);
    return allMet ? 0 : 1;
}
