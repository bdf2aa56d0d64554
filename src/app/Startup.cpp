#include "app/Startup.h"

#include <QCoreApplication>


#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <stdexcept>
#include <string>

#include "cli/CommandLine.h"
#include "platform/Files.h"
#include "platform/Leftovers.h"
#include "native/FastPaths.h"
#include "picture/Picture.h"

namespace pixvane {

bool CheckFastPathsIfAsked(int argc, char** argv) {
    if (argc != 2 || std::string(argv[1]) != "--check-fast-paths") return false;
    // A folder it cannot write to fails nothing: each user's first run
    // checks instead.
    if (!CheckFastPathsBesideProgram())
        std::fprintf(stderr, "pixvane: the fast paths' verdicts could not be kept beside the program\n");
    return true;
}

void StartRun() {
    RegisterPngFormat();
    RemoveDeadPrivateFolders();
    RemovePrivateFolderOnSignals();
}

bool DrawsProofSheet(int argc, char** argv) {
    return std::any_of(argv + 1, argv + argc, [](const char* a) {
        return std::strcmp(a, "--sheet") == 0 || std::strcmp(a, "-sheet") == 0 || std::strncmp(a, "--sheet=", 8) == 0 ||
               std::strncmp(a, "-sheet=", 7) == 0;
    });
}

void PrepareCommand() {
    // Commands draw nothing on a screen: no display is needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt makes a runtime folder of its own in the temporary folder when
    // there is none it can use (cron, ssh, CI: none, or one not this
    // user's alone), and leaves it: it gets this run's private folder,
    // which goes when the run does.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !IsOwnPrivateFolder(runtime)) {
        try {
            const std::string folder = PrivateFolder();
            qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(folder.substr(0, folder.size() - 1)));
        } catch (const std::runtime_error&) {
        }
    }
    // Standard error carries the command's own line only.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type == QtFatalMsg) std::fprintf(stderr, "pixvane: %s\n", qPrintable(message));
    });
}

int RunCommand(int argc, char** argv) {
    QCoreApplication::setApplicationName("Pixvane");
    QCoreApplication::setApplicationVersion("0.2.0.0");
    return RunCommandLine(ArgumentsAsText(argc, argv));
}

}  // namespace pixvane
