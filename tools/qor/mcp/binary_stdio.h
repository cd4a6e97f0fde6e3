// Standard input and output as bytes: qor mcp and qor hook speak JSON lines whose bytes must
// pass unchanged, and Windows' text mode would turn "\n" into "\r\n" and stop at a ^Z.
// posix_binary_stdio.cpp and win32_binary_stdio.cpp implement it; CMake builds one.
#pragma once

#include <cstddef>

namespace qor::cli {

// Puts the C streams stdin and stdout in binary mode (nothing to do on POSIX).
void use_binary_stdio() noexcept;

// Reads what standard input has, up to size bytes, waiting only until some came: how many
// were read, 0 at the end of input or on an error. Bypasses the C stream's buffer.
std::size_t read_some_input(char* buffer, std::size_t size) noexcept;

// True when standard input is a terminal: nobody pipes a hook's input into it.
bool stdin_is_terminal() noexcept;

}  // namespace qor::cli
