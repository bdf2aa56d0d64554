/*
 * Runs this program again as a helper for a task, runs another program in its place, and handles
 * arguments, environment and process exit. RunSelfAsTask starts the child with the command line
 * "pixvane-" plus the task and puts the argument in an environment variable. In the child,
 * ArgumentOfTask checks that command line and reads the variable back. Both sides take the
 * variable's name from TaskVariable, so they must be given the same task name.
 */
#include "platform/Process.h"
#include "platform/win32/Windows.h"

#include <shellapi.h>

#include <direct.h>
#include <process.h>

#include <cerrno>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <thread>
#include <vector>

namespace pixvane {

using namespace win32;

namespace {

// A task named "read-page" gives PIXVANE_READ_PAGE.
std::wstring TaskVariable(const char* task) {
    std::wstring name = L"PIXVANE_";
    for (const char* c = task; *c; ++c) name += *c == '-' ? L'_' : wchar_t(std::towupper(wchar_t(*c)));
    return name;
}

std::wstring ThisProgram() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
        if (n == 0) return L"";
        // A path that does not fit is cut and n equals the buffer's size, so only a smaller n is a
        // whole path. Otherwise the buffer doubles, from 260 to 520 and on.
        if (n < buffer.size()) return std::wstring(buffer.data(), n);
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

void UseUtf8Arguments(int& argc, char**& argv) {
    // Static, since argv points into these after the function returns.
    static std::vector<std::string> arguments;
    static std::vector<char*> pointers;
    int count = 0;
    if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
        arguments.clear();
        for (int i = 0; i < count; ++i) arguments.push_back(Narrow(wide[i]));
        LocalFree(wide);
        pointers.clear();
        // Pointers are taken only once all the strings are in place: a growing vector moves its
        // strings, and pointers taken earlier would dangle.
        for (std::string& argument : arguments) pointers.push_back(argument.data());
        // argv[argc] must be null, as in any C program; count leaves it out.
        pointers.push_back(nullptr);
        argc = count;
        argv = pointers.data();
    }
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
}

long ProcessId() { return long(GetCurrentProcessId()); }

std::string ArgumentOfTask(const char* task) {
    // Only the process RunSelfAsTask starts, by the command line it gives it.
    if (std::wstring(GetCommandLineW()) != L"pixvane-" + Wide(task)) return "";
    // Room for the longest value Windows allows, 32767 characters, and its ending null. An n at or
    // above the size would mean the value did not fit.
    std::vector<wchar_t> value(32768);
    const DWORD n = GetEnvironmentVariableW(TaskVariable(task).c_str(), value.data(), DWORD(value.size()));
    if (n == 0 || n >= value.size()) return "";
    return Narrow(std::wstring(value.data(), n));
}

// Waits for the child and returns a reason only when it ended with a system failure code. The
// empty string covers everything else: a normal exit with any smaller code, and a child that could
// not be started.
std::string RunSelfAsTask(const char* task, const std::string& argument) {
    const std::wstring program = ThisProgram(), variable = TaskVariable(task);
    if (program.empty()) return "";
    // This process's environment with the task's variable.
    std::wstring environment;
    if (wchar_t* strings = GetEnvironmentStringsW()) {
        // Each entry ends with a null and an empty one ends the block. An inherited entry for the
        // same variable is left out, so the child finds only the value added below.
        for (const wchar_t* e = strings; *e; e += wcslen(e) + 1)
            if (std::wstring(e).rfind(variable + L"=", 0) != 0) environment.append(e).push_back(L'\0');
        FreeEnvironmentStringsW(strings);
    }
    environment.append(variable + L"=" + Wide(argument)).push_back(L'\0');
    environment.push_back(L'\0');
    // The TRUE makes the handle inheritable; without it the child could not use NUL as its
    // standard handles.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // The child's own complaints are not the user's business: the caller
    // says what happened.
    THandle null(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                             nullptr));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null.handle;
    startup.hStdOutput = null.handle;
    startup.hStdError = null.handle;
    PROCESS_INFORMATION child{};
    // Kept in a string of its own because CreateProcessW may write into the command line it is
    // given.
    std::wstring commandLine = L"pixvane-" + Wide(task);
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(), nullptr, &startup, &child))
        return "";
    const THandle process(child.hProcess), thread(child.hThread);
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(child.hProcess, &code);
    // These three also lie above 0xC0000000, so they must be tested before the general case or
    // they would be told as crashes.
    if (code == 0xC0000135 || code == 0xC0000139 || code == 0xC0000142)
        return "it needs a part of the library this build lacks";
    // An exit code of 0xC0000005 gives "it crashes: exception 0xC0000005"; an exit code of 1 falls
    // through to the empty string.
    if (code >= 0xC0000000) {
        char text[32];
        std::snprintf(text, sizeof text, "exception 0x%08lX", static_cast<unsigned long>(code));
        return std::string("it crashes: ") + text;
    }
    return "";
}

// Skips atexit handlers and static destructors, and leaves buffered output unwritten.
void EndProcessNow(int code) { ::_exit(code); }

// Returns at once. The detached thread ends the process with code 1 if it is still running when
// the time is up.
void EndProcessAfter(int seconds) {
    std::thread([seconds] {
        Sleep(DWORD(seconds) * 1000);
        TerminateProcess(GetCurrentProcess(), 1);
    }).detach();
}

int EnterFolder(const std::string& folder) { return ::_wchdir(Wide(folder).c_str()) == 0 ? 0 : errno; }

// Set both in the system's block, which GetEnvironmentVariableW reads, and in the C runtime's
// copy, which getenv reads.
void SetEnvironment(const std::string& name, const std::string& value) {
    SetEnvironmentVariableW(Wide(name).c_str(), Wide(value).c_str());
    ::_wputenv_s(Wide(name).c_str(), Wide(value).c_str());
}

std::string ProgramFile() { return Narrow(ThisProgram()); }

std::string ProgramBesideThis(const std::string& name) {
    const std::wstring self = ThisProgram();
    if (self.empty()) return "";
    return Narrow((std::filesystem::path(self).parent_path() / Wide(name + ".exe")).wstring());
}

// Returns only when the program could not be started, with an errno value; otherwise the process
// ends here.
int RunInstead(const std::string& program, char**) {
    // Windows has no exec: the other program runs as a child with this
    // one's command line and standard handles, and its exit code is this
    // one's.
    std::wstring commandLine = GetCommandLineW();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // The window's program is no console program: it writes to this one's
    // standard handles (a proof sheet on standard output) only when handed them.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(Wide(program).c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &child))
        return LastErrno();
    CloseHandle(child.hThread);
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(child.hProcess, &code);
    ExitProcess(code);
}

}  // namespace pixvane
