#include "platform/Process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <filesystem>

namespace pixvane {

void UseUtf8Arguments(int&, char**&) {}

long ProcessId() { return long(::getpid()); }

void SetEnvironment(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

namespace {

// The task's variable in the environment of a fresh start of the program.
std::string TaskVariable(const char* task) {
    std::string name = "PIXVANE_";
    for (const char* c = task; *c; ++c) name += *c == '-' ? '_' : char(std::toupper(static_cast<unsigned char>(*c)));
    return name;
}

}  // namespace

std::string ArgumentOfTask(const char* task) {
    const char* argument = std::getenv(TaskVariable(task).c_str());
    if (!argument) return "";
    // Only the process RunSelfAsTask starts, by the name it gives it.
    char name[64] = {};
    const int cmdline = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    const ssize_t n = cmdline >= 0 ? ::read(cmdline, name, sizeof name - 1) : -1;
    if (cmdline >= 0) ::close(cmdline);
    if (n <= 0 || std::string(name) != std::string("pixvane-") + task) return "";
    return argument;
}

std::string RunSelfAsTask(const char* task, const std::string& argument) {
    // A fresh process of this very program: a forked copy of this one could
    // wait for ever on a lock another of its threads held at the fork.
    const std::string variable = TaskVariable(task);
    std::vector<std::string> environment{variable + "=" + argument};
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, (variable + "=").c_str(), variable.size() + 1) != 0) environment.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string name = std::string("pixvane-") + task;
    char* argv[] = {name.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The loader's own complaint ("symbol lookup error") is not the user's
    // business: the caller says what happened.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return "";
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) return std::string("it crashes: ") + strsignal(WTERMSIG(status));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return "it needs a part of the library this build lacks";
    return "";
}

void EndProcessNow(int code) { ::_exit(code); }

void EndProcessAfter(int seconds) { ::alarm(unsigned(seconds)); }

int EnterFolder(const std::string& folder) { return ::chdir(folder.c_str()) == 0 ? 0 : errno; }

std::string ProgramFile() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : self.string();
}

std::string ProgramBesideThis(const std::string& name) {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : (self.parent_path() / name).string();
}

int RunInstead(const std::string& program, char** argv) {
    ::execv(program.c_str(), argv);
    return errno;
}

}  // namespace pixvane
