/*
 * Gives command output a binary stream of its own and asks the console about standard error.
 */
#include "platform/Console.h"
#include "platform/win32/Windows.h"

#include <fcntl.h>
#include <io.h>

namespace pixvane {

std::FILE* CommandOutput() {
    static std::FILE* const out = [] {
        const int own = ::_dup(1);
        std::FILE* stream = own >= 0 ? ::_fdopen(own, "wb") : nullptr;
        if (!stream) {
            if (own >= 0) ::_close(own);
            return stdout;
        }
        // What stdout holds in its buffer goes out first, while descriptor 1 still leads to the
        // real output. After that 1 leads to NUL, so later prints to stdout cannot mix with the
        // command's bytes.
        std::fflush(stdout);
        if (const int null = ::_open("NUL", _O_WRONLY); null >= 0) {
            ::_dup2(null, 1);
            ::_close(null);
        }
        // Text goes out as UTF-8 (the console is told so at start).
        return stream;
    }();
    return out;
}

bool StandardErrorIsTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::size_t TerminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 80;
    // The window's edges are both inclusive: 0 to 119 makes 120 columns.
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? std::size_t(columns) : 80;
}

}  // namespace pixvane
