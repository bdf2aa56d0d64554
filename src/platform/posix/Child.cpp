/*
 * Runs work in a forked child under limits of processor time, address space and wall time, and
 * looks up symbols in shared libraries. The child sends the text of a failure through a pipe; the
 * parent reads it to the end, then waits, and sorts the ending by exit status, signal and text
 * together.
 */
#include "platform/Child.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace pixvane {

namespace {

// What the process has mapped now.
std::uint64_t MappedBytes() {
    // The first number in statm is the whole address space in pages; if it cannot be read, the sum
    // is 0.
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * std::uint64_t(::sysconf(_SC_PAGESIZE));
}

}  // namespace

TChildEnd RunInChild(const std::function<void()>& work, const TChildLimits& limits, const std::string& outOfMemory) {
    int message[2];
    if (::pipe2(message, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
    // RLIMIT_AS counts what the child inherits as well, so the allowance is added to it: 300 MB
    // mapped and 200 MB allowed give a limit of 500 MB.
    const std::uint64_t memory = MappedBytes() + limits.bytes;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(message[0]);
        const rlimit cpu{rlim_t(limits.cpuSeconds), rlim_t(limits.cpuSeconds)}, space{rlim_t(memory), rlim_t(memory)};
        ::setrlimit(RLIMIT_CPU, &cpu);
        ::setrlimit(RLIMIT_AS, &space);
        ::alarm(unsigned(limits.wallSeconds));
        std::string failure;
        try {
            // The child leaves through _exit on both paths, so the exit handlers and unwritten
            // stream buffers it copied from the parent are not run a second time.
            work();
            ::_exit(0);
        } catch (const std::bad_alloc&) {
            // Must come before std::exception, its base class, or the caller's text would never be
            // used.
            failure = outOfMemory;
        } catch (const std::exception& e) {
            failure = e.what();
        }
        [[maybe_unused]] const ssize_t ignored = ::write(message[1], failure.data(), failure.size());
        ::_exit(1);
    }
    ::close(message[1]);
    if (child < 0) {
        const int error = errno;
        ::close(message[0]);
        throw std::runtime_error(std::strerror(error));
    }
    TChildEnd end;
    char buffer[4096];
    // Reading ends once no write end is open, which is why the parent closed its own first.
    // Reading before waitpid also keeps a child with a long message from blocking on a full pipe.
    for (ssize_t n; (n = ::read(message[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        end.message.append(buffer, std::size_t(n));
    }
    ::close(message[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) end.kind = TChildEnd::Kind::Done;
    else if (signal == SIGXCPU || signal == SIGALRM || signal == SIGKILL) end.kind = TChildEnd::Kind::TooLong;
    else if (!end.message.empty()) end.kind = TChildEnd::Kind::Failed;
    // Stopped from outside (a TERM to the child): said as such.
    else if (signal == SIGTERM || signal == SIGINT || signal == SIGHUP || signal == SIGPIPE || signal == SIGQUIT) {
        end.kind = TChildEnd::Kind::Stopped;
        end.stop = strsignal(signal);
    } else {
        end.kind = TChildEnd::Kind::Crashed;
    }
    // Text can arrive from a child that a signal then ended; only a failure keeps it.
    if (end.kind != TChildEnd::Kind::Failed) end.message.clear();
    return end;
}

void* LoadSharedLibrary(const std::string& name, std::string& error) {
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) error = ::dlerror();
    return handle;
}

void* SharedLibrarySymbol(void* library, const char* symbol) { return ::dlsym(library, symbol); }

void* SymbolBeside(const void* address, const char* symbol) {
    Dl_info info{};
    if (!::dladdr(address, &info) || !info.dli_fname) return nullptr;
    // The handle stays open: the library stays loaded anyway.
    void* library = ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD yields a handle only for a library that is already loaded.
    return library ? ::dlsym(library, symbol) : nullptr;
}

}  // namespace pixvane
