// Pixvane's commands; the window and proof sheets are the window program's.
#include <QCoreApplication>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/Startup.h"
#include "cli/CommandLine.h"

int main(int argc, char* argv[]) {
    if (pixvane::CheckFastPathsIfAsked(argc, argv)) return 0;
    if (argc > 1 && pixvane::IsCommandLine(argv[1]) && !pixvane::DrawsProofSheet(argc, argv)) {
        pixvane::StartRun();
        pixvane::PrepareCommand();
        QCoreApplication application(argc, argv);
        return pixvane::RunCommand(argc, argv);
    }
    // The window and proof sheets need Qt's graphical side, which the
    // program beside this one loads; it takes the same arguments.
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    const std::string window = (self.parent_path() / "pixvane-window").string();
    if (!error) ::execv(window.c_str(), argv);
    std::fprintf(stderr, "pixvane: cannot start \"%s\": %s\n", window.c_str(),
                 std::strerror(error ? error.value() : errno));
    return 1;
}
