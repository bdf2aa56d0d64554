// Start-up and shutdown of Pixvane.
#include <QApplication>
#include <QGuiApplication>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <filesystem>
#include <string>

#include "cli/CommandLine.h"
#include "core/WorkFolder.h"
#include "core/Leftovers.h"
#include "native/FastPaths.h"
#include "mainwindow/Main.h"
#include "picture/Picture.h"

namespace {

// Qt aborts with a long trace when it finds no display; say it plainly.
// An empty string means there is one, or one that Qt may find.
std::string MissingDisplay() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((platform && *platform) || (wayland && *wayland)) return "";
    const char* x11 = std::getenv("DISPLAY");
    if (!x11 || !*x11) return "DISPLAY is not set";
    // A local display ":N" listens on a socket of its own.
    const std::string display = x11;
    if (display[0] == ':') {
        const std::string number = display.substr(1, display.find('.') - 1);
        if (!std::filesystem::exists("/tmp/.X11-unix/X" + number)) return "no X server answers on " + display;
    }
    return "";
}

}  // namespace

int main(int argc, char* argv[]) {
    // Run by the build: the checks of the fast paths on the library at
    // hand, kept beside the program for every later run. A folder it cannot
    // write to fails nothing: each user's first run checks instead.
    if (argc == 2 && std::string(argv[1]) == "--check-fast-paths") {
        if (!pixvane::CheckFastPathsBesideProgram())
            std::fprintf(stderr, "pixvane: the fast paths' verdicts could not be kept beside the program\n");
        return 0;
    }
    pixvane::RegisterPngFormat();
    // What killed runs left behind goes; what this one makes goes with it.
    pixvane::RemoveDeadPrivateFolders();
    pixvane::RemovePrivateFolderOnSignals();
    if (argc > 1 && pixvane::IsCommandLine(argv[1])) {
        // Commands draw nothing on a screen: no display is needed.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // Qt makes a runtime folder of its own in the temporary folder when
        // there is none it can use (cron, ssh, CI: none, or one not this
        // user's alone), and leaves it: it gets this run's private folder,
        // which goes when the run does.
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        struct stat info {};
        if (!runtime || ::stat(runtime, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
            (info.st_mode & 0777) != 0700) {
            try {
                const std::string folder = pixvane::PrivateFolder();
                qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(folder.substr(0, folder.size() - 1)));
            } catch (const std::runtime_error&) {
            }
        }
        // Standard error carries the command's own line only.
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
            if (type == QtFatalMsg) std::fprintf(stderr, "pixvane: %s\n", qPrintable(message));
        });
        // Only a proof sheet is drawn (its text through Qt's fonts): every
        // other command starts without Qt's graphical side, which costs more
        // than the work of a small icon.
        const bool draws = std::any_of(argv + 1, argv + argc, [](const char* a) {
            return std::strcmp(a, "--sheet") == 0 || std::strcmp(a, "-sheet") == 0 || std::strncmp(a, "--sheet=", 8) == 0 ||
                   std::strncmp(a, "-sheet=", 7) == 0;
        });
        const std::unique_ptr<QCoreApplication> application =
            draws ? std::make_unique<QGuiApplication>(argc, argv) : std::make_unique<QCoreApplication>(argc, argv);
        QCoreApplication::setApplicationName("Pixvane");
        QCoreApplication::setApplicationVersion("0.2.0.0");
        return pixvane::RunCommandLine(pixvane::ArgumentsAsText(argc, argv));
    }
    if (argc > 2) {
        std::fprintf(stderr, "pixvane: the window takes at most one file\n");
        return 2;
    }
    if (const std::string missing = MissingDisplay(); !missing.empty()) {
        std::fprintf(stderr, "pixvane: no graphical display (%s); start it from a desktop session\n", missing.c_str());
        return 1;
    }
    // A display that does not answer (another host, a socket that is not
    // there) makes Qt abort; say which it was, in one line.
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString&) {
        if (type != QtFatalMsg) return;
        const char* x11 = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        std::fprintf(stderr, "pixvane: cannot open the graphical display \"%s\"; start it from a desktop session\n",
                     wayland && *wayland ? wayland : x11 ? x11 : "");
        std::_Exit(1);
    });
    QApplication application(argc, argv);
    qInstallMessageHandler(previous);
    const std::string shared = pixvane::ChooseWorkDir(QCoreApplication::applicationFilePath().toStdString());
    pixvane::WorkDir = pixvane::ClaimWorkDir(shared);
    const int place = pixvane::TakeWindowPlace(shared);
    QApplication::setApplicationName("Pixvane");
    QApplication::setApplicationVersion("0.2.0.0");
    int result = 0;
    {
        pixvane::TFormMain FormMain;
        // A second window opens offset from the first, not on top of it.
        FormMain.SetPlace(place);
        FormMain.show();
        // A file named on the command line loads as "Load Image..." would.
        if (argc == 2) {
            const std::string file = argv[1];  // bytes, as the system gave them
            FormMain.Run([&] { FormMain.LoadImageFile(file); });
        }
        result = application.exec();
    }
    pixvane::WorkDir.clear();
    return result;
}
