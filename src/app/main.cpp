// Start-up and shutdown of Pixvane.
#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "common/Files.h"
#include "mainwindow/Main.h"
#include "picture/Picture.h"

namespace {

// Qt aborts with a long trace when it finds no display; say it plainly.
bool HasDisplay() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform) return true;
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

}  // namespace

int main(int argc, char* argv[]) {
    if (!HasDisplay()) {
        std::fprintf(stderr, "pixvane: no graphical display (DISPLAY is not set); start it from a desktop session\n");
        return 1;
    }
    pixvane::RegisterPngFormat();
    QApplication application(argc, argv);
    pixvane::WorkDir = pixvane::ComputeWorkDir(QCoreApplication::applicationFilePath().toStdString());
    QApplication::setApplicationName("Pixvane");
    QApplication::setApplicationVersion("0.2.0.0");
    int result = 0;
    {
        pixvane::TFormMain FormMain;
        FormMain.show();
        result = application.exec();
    }
    pixvane::WorkDir.clear();
    return result;
}
