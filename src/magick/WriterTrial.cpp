#include "magick/WriterTrial.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include "magick/MagickApi.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/Files.h"
#include "core/Leftovers.h"

namespace pixvane {

namespace {

constexpr char TrialVariable[] = "PIXVANE_WRITER_TRIAL";
constexpr char TrialName[] = "pixvane-writer-check";

// In the process WriterFailure starts: writes a two-pixel picture to the
// file the variable names, with the writer its extension names, and ends
// before anything else of the program runs.
[[maybe_unused]] const bool writerTrial = [] {
    const char* probe = std::getenv(TrialVariable);
    if (!probe) return false;
    // Only the process WriterFailure starts, by the name it gives it: the
    // variable alone in someone's environment changes nothing.
    char name[64] = {};
    const int cmdline = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    const ssize_t n = cmdline >= 0 ? ::read(cmdline, name, sizeof name - 1) : -1;
    if (cmdline >= 0) ::close(cmdline);
    if (n <= 0 || std::strcmp(name, TrialName) != 0) return false;
    ::alarm(20);
    // Writers that put side files in the current folder (a web page's map)
    // put them beside the probe.
    const std::string folder = std::filesystem::path(probe).parent_path().string();
    if (::chdir(folder.c_str()) != 0) ::_exit(1);
    MagickCoreGenesis(nullptr, MagickFalse);
    ImageInfo* info = AcquireImageInfo();
    ExceptionInfo* exception = AcquireExceptionInfo();
    Image* image = magick::NewWhitePicture(info, 2, 1, exception);
    if (!image) ::_exit(1);
    CopyMagickString(image->filename, probe, MaxTextExtent);
    magick::WritePicture(info, image, exception);
    ::_exit(0);
}();

}  // namespace

std::string WriterFailure(const std::string& format) {
    // A fresh process of this very program: a forked copy of this one could
    // wait for ever on a lock another of its threads held at the fork.
    const std::string probe = PrivateFolder() + "writer-check." + format;
    std::vector<std::string> environment{std::string(TrialVariable) + "=" + probe};
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, TrialVariable, std::strlen(TrialVariable)) != 0) environment.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    char name[sizeof TrialName];
    std::memcpy(name, TrialName, sizeof TrialName);
    char* argv[] = {name, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The loader's own complaint ("symbol lookup error") is not the user's
    // business: the caller says what happened.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return "";
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The probe and whatever its writer put beside it.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(PrivateFolder(), error))
        if (entry.path().filename().string().rfind("writer-check", 0) == 0) RemoveFileQuietly(entry.path().string());
    if (WIFSIGNALED(status)) return std::string("it crashes: ") + strsignal(WTERMSIG(status));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return "it needs a part of the library this build lacks";
    return "";
}

}  // namespace pixvane
