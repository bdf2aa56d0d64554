// The window of Pixvane, and the commands that draw proof sheets.
#include <QApplication>
#include <QGuiApplication>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/Startup.h"
#include "cli/CommandLine.h"
#include "platform/WorkFolder.h"
#include "mainwindow/Main.h"
#include "platform/Process.h"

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
    pixvane::UseUtf8Arguments(argc, argv);
    if (pixvane::CheckFastPathsIfAsked(argc, argv)) return 0;
    pixvane::StartRun();
    if (argc > 1 && pixvane::IsCommandLine(argv[1])) {
        pixvane::PrepareCommand();
        // A proof sheet's text is drawn through Qt's fonts.
        QGuiApplication application(argc, argv);
        return pixvane::RunCommand(argc, argv);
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
