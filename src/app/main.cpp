// Pixvane's commands; the window and proof sheets are the window program's.
#include <QCoreApplication>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/Startup.h"
#include "cli/CommandLine.h"
#include "platform/Process.h"

int main(int argc, char* argv[]) {
    pixvane::UseUtf8Arguments(argc, argv);
    if (pixvane::CheckFastPathsIfAsked(argc, argv)) return 0;
    if (argc > 1 && pixvane::IsCommandLine(argv[1]) && !pixvane::DrawsProofSheet(argc, argv)) {
        pixvane::StartRun();
        pixvane::PrepareCommand();
        QCoreApplication application(argc, argv);
        return pixvane::RunCommand(argc, argv);
    }
    // The window and proof sheets need Qt's graphical side, which the
    // program beside this one loads; it takes the same arguments.
    const std::string window = pixvane::ProgramBesideThis("pixvane-window");
    const int error = window.empty() ? ENOENT : pixvane::RunInstead(window, argv);
    std::fprintf(stderr, "pixvane: cannot start \"%s\": %s\n", window.empty() ? "pixvane-window" : window.c_str(),
                 std::strerror(error));
    return 1;
}
