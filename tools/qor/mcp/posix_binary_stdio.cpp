#include "mcp/binary_stdio.h"

#include <unistd.h>

#include <cerrno>

namespace qor::cli {

void use_binary_stdio() noexcept {}

std::size_t read_some_input(char* buffer, std::size_t size) noexcept {
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        // A signal that came meanwhile (SIGTERM is caught) is seen by the loop, not here.
        if (errno != EINTR) return 0;
    }
}

bool stdin_is_terminal() noexcept { return ::isatty(STDIN_FILENO) == 1; }

}  // namespace qor::cli
