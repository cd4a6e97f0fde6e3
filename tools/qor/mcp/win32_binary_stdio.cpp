/*
 * Puts stdin and stdout in binary mode, without which CR LF would be read as LF, and reads input
 * in pieces.
 */
#include "mcp/binary_stdio.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace qor::cli {

void use_binary_stdio() noexcept {
    ::_setmode(::_fileno(stdin), _O_BINARY);
    ::_setmode(::_fileno(stdout), _O_BINARY);
}

std::size_t read_some_input(char* buffer, std::size_t size) noexcept {
    const int got = ::_read(0, buffer, static_cast<unsigned>(size));
    // End of input (0) and an error (-1) both return 0.
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

bool stdin_is_terminal() noexcept { return ::_isatty(::_fileno(stdin)) != 0; }

}  // namespace qor::cli
