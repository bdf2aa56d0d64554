#include "CommandLine.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

#include "cli/ProofSheet.h"
#include "common/Files.h"
#include "conversion/Export.h"
#include "conversion/ImageMagickObject_TLB.h"
#include "conversion/Renditions.h"
#include "icondef/IconAssembly.h"
#include "icondef/IconDraw.h"
#include "picture/Picture.h"

namespace pixvane {

namespace {

const char* const Usage =
    "Usage: pixvane [FILE]\n"
    "       pixvane icon INPUT -o OUTPUT.ico [--depths 32,24,8,4] [--sizes 48,32,24,16] [--png 256[,128,...]]\n"
    "       pixvane convert INPUT OUTPUT\n"
    "       pixvane inspect ICON.ico [--sheet PREVIEW.png]\n"
    "       pixvane --help | --version\n";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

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
std::string RunWorkFolder() {
    const std::string folder = PrivateFolder() + "work/";
    ::mkdir(folder.c_str(), 0700);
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

// The user's picture, read into the work file `work` + "tmpload.png" and
// from there, refused as the window refuses it.
TPicture ImportSource(IMagickImage& magick, const std::string& input, const std::string& work) {
    const std::string file = work + "tmpload.png";
    ImportPicture(magick, input, file);
    TPicture picture;
    picture.LoadFromFile(file);
    picture.Graphic()->DropDecoded();  // never shown here
    return picture;
}

int IconCommand(const std::string& input, const std::string& output, const std::vector<int>& depths,
                const std::vector<int>& sizes, const std::vector<int>& pngSizes) {
    const std::string work = RunWorkFolder();
    TMagickImage magick(true, work);
    const TPicture picture = OnFile(input, [&] { return ImportSource(magick, input, work); });
    const std::string tmp = work + "tmp.png";
    picture.SaveToFile(tmp);

    auto rowOf = [](int depth) {
        return static_cast<int>(std::find(IconBitCounts.begin() + 1, IconBitCounts.begin() + 5, depth) -
                                IconBitCounts.begin());
    };
    auto columnOf = [](int size) {
        return static_cast<int>(std::find(IconSizes.begin() + 1, IconSizes.end(), size) - IconSizes.begin());
    };
    std::set<int> rows, columns;
    for (int d : depths) rows.insert(rowOf(d));
    for (int s : sizes) columns.insert(columnOf(s));
    if (!rows.empty()) rows.insert(MaskRow);

    // The lists in the window's order, then the PNG images, all announced.
    std::vector<TArgumentList> lists;
    std::vector<std::pair<int, int>> cells;
    for (int r : rows)
        for (int c : columns) {
            lists.push_back(RenditionArguments(tmp, work + RenditionFileName(IconSizes[c], IconKinds[r]), IconSizes[c],
                                               IconSizes[c], IconKinds[r]));
            cells.emplace_back(r, c);
        }
    for (int n : pngSizes) lists.push_back(RenditionArguments(tmp, work + RenditionFileName(n, kindAlpha), n, n, kindAlpha));
    magick.Expect(lists);

    std::map<std::pair<int, int>, TPicture> rendered;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const auto [r, c] = cells[i];
        magick.Convert(lists[i]);
        FinishRendition(lists[i].back(), IconKinds[r], IconSizes[c], IconSizes[c]);
        rendered[cells[i]].LoadFromFile(lists[i].back());
    }
    TIconFileHeader header;
    for (int r : rows)
        for (int c : columns)
            if (r != MaskRow) AddSlotIcon(header, r, c, rendered[{r, c}], rendered[{MaskRow, c}]);
    for (std::size_t i = 0; i < pngSizes.size(); ++i) {
        const TArgumentList& list = lists[cells.size() + i];
        magick.Convert(list);
        FinishRendition(list.back(), kindAlpha, pngSizes[i], pngSizes[i]);
        auto [entry, image] = header.AddIcon();
        image->InitFromPng(*entry, pngSizes[i], ReadWholeFile(list.back()));
    }
    OnFile(output, [&] { WriteFileAtomically(output, [&header](TStream& stream) { header.SaveToStream(stream); }); });
    return 0;
}

int ConvertCommand(const std::string& input, const std::string& output) {
    const std::string work = RunWorkFolder();
    TMagickImage magick(true, work);
    OnFile(input, [&] { ImportSource(magick, input, work); });
    OnFile(output, [&] { ExportPicture(magick, work + "tmpload.png", output); });
    return 0;
}

int InspectCommand(const std::string& file, const std::string& sheet) {
    TIconFileHeader header;
    std::vector<TDrawnImage> images;
    OnFile(file, [&] {
        RequireRegularFile(file);
        TFileStream stream(file, TFileStream::Mode::OpenRead);
        header.LoadFromStream(stream);
        for (std::size_t i = 0; i < header.Images.size(); ++i) {
            try {
                images.push_back(DrawIconImage(*header.Images[i]));
            } catch (const std::runtime_error& e) {
                throw std::runtime_error("image " + std::to_string(i) + ": " + e.what());
            }
        }
    });
    for (std::size_t i = 0; i < images.size(); ++i) {
        const TDrawnImage& d = images[i];
        std::printf("%zu: %dx%d, %d bits, %d colours, %u bytes, %s, %s\n", i, d.width, d.height, d.bits, d.colors,
                    header.Entries[i]->dwBytesInRes, d.png ? "PNG" : "bitmap",
                    d.transparent ? "transparent pixels" : "no transparent pixels");
    }
    if (!sheet.empty()) OnFile(sheet, [&] { WriteProofSheet(sheet, images); });
    return 0;
}

int Run(const QStringList& arguments) {
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help({"h", "help"}, "Show this help.");
    const QCommandLineOption version({"v", "version"}, "Show the version.");
    const QCommandLineOption output({"o", "output"}, "The icon file to write.", "OUTPUT.ico");
    const QCommandLineOption depths("depths", "Rows: bits per pixel (32, 24, 8, 4).", "LIST");
    const QCommandLineOption sizes("sizes", "Columns: pixels square (48, 32, 24, 16).", "LIST");
    const QCommandLineOption png("png", "32-bit images stored as PNG, 49 to 256 pixels square.", "LIST");
    const QCommandLineOption sheet("sheet", "Also write a proof sheet of the icon (PNG).", "PREVIEW.png");
    parser.addOptions({help, version, output, depths, sizes, png, sheet});
    if (!parser.parse(arguments)) throw UsageError(parser.errorText().toStdString());
    if (parser.isSet(help)) {
        std::printf("%s\nCommands:\n"
                    "  icon     render the picture as \"Create all icons\" does and write the icon file\n"
                    "  convert  write the picture in the format OUTPUT's extension names\n"
                    "  inspect  list the images of an icon file; --sheet draws them as Windows does\n",
                    Usage);
        return 0;
    }
    if (parser.isSet(version)) {
        std::printf("pixvane %s\n", qPrintable(QCoreApplication::applicationVersion()));
        return 0;
    }
    const QStringList words = parser.positionalArguments();
    const QString command = words.value(0);
    auto only = [&](std::initializer_list<QCommandLineOption> allowed, int count) {
        for (const QString& name : parser.optionNames()) {
            bool known = false;
            for (const auto& o : allowed) known = known || o.names().contains(name);
            if (!known) throw UsageError("-" + name.toStdString() + " does not go with " + command.toStdString());
        }
        if (words.size() != count) throw UsageError(command.toStdString() + " takes " + std::to_string(count - 1) + " file(s)");
    };
    if (command == "icon") {
        only({output, depths, sizes, png}, 2);
        if (!parser.isSet(output)) throw UsageError("icon needs -o OUTPUT.ico");
        const auto d = NumberList("depths", parser.isSet(depths) ? parser.value(depths) : "32,24,8,4", {32, 24, 8, 4});
        const auto s = NumberList("sizes", parser.isSet(sizes) ? parser.value(sizes) : "48,32,24,16", {48, 32, 24, 16});
        const auto p = parser.isSet(png) ? NumberList("png", parser.value(png), {}, 49, 256) : std::vector<int>{};
        return IconCommand(words[1].toStdString(), parser.value(output).toStdString(), d, s, p);
    }
    if (command == "convert") {
        only({}, 3);
        return ConvertCommand(words[1].toStdString(), words[2].toStdString());
    }
    if (command == "inspect") {
        only({sheet}, 2);
        return InspectCommand(words[1].toStdString(), parser.value(sheet).toStdString());
    }
    throw UsageError(command.isEmpty() ? "no command" : "unknown command " + command.toStdString());
}

}  // namespace

bool IsCommandLine(const char* firstArgument) {
    if (!firstArgument) return false;
    return firstArgument[0] == '-' || std::strcmp(firstArgument, "icon") == 0 ||
           std::strcmp(firstArgument, "convert") == 0 || std::strcmp(firstArgument, "inspect") == 0;
}

int RunCommandLine(const QStringList& arguments) {
    try {
        return Run(arguments);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "pixvane: %s\n%s", e.what(), Usage);
        return 2;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "pixvane: Out of memory\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pixvane: %s\n", e.what());
    }
    return 1;
}

}  // namespace pixvane
