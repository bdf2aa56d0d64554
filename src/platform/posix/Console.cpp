/*
 * Keeps a private copy of standard output for the command's own results while descriptor 1 is
 * pointed at /dev/null, and tells whether standard error is a terminal and how wide.
 */
#include "platform/Console.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace pixvane {

std::FILE* CommandOutput() {
    static std::FILE* const out = [] {
        const int own = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        std::FILE* stream = own >= 0 ? ::fdopen(own, "w") : nullptr;
        if (!stream) {
            if (own >= 0) ::close(own);
            return stdout;
        }
        // Text still buffered in stdout must leave before descriptor 1 becomes /dev/null, or it is
        // lost.
        std::fflush(stdout);
        if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
            ::dup2(null, STDOUT_FILENO);
            ::close(null);
        }
        return stream;
    }();
    return out;
}

bool StandardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

std::size_t TerminalColumns() {
    struct winsize size {};
    return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
}

}  // namespace pixvane
