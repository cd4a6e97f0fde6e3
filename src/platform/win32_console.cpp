// Standard output and error as UTF-8 bytes on Windows (platform.h's Utf8StandardStreams).
//
// Bytes rather than WriteConsoleW: the programs write UTF-8 through the C++ streams, to a pipe
// or a file as often as to a console, and a console whose output code page is UTF-8 shows those
// bytes as they are meant (the C runtime's binary mode hands them to WriteFile unchanged, and
// the console puts a character split across two writes back together). A wide write would need
// a second path through every output for the console case alone.
#include "platform/native.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/platform.h"

namespace qor::platform {
namespace {

// True when the standard handle is a console, not a pipe or a file.
bool is_console(DWORD which) {
    DWORD mode = 0;
    const HANDLE handle = ::GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

}  // namespace

Utf8StandardStreams::Utf8StandardStreams() noexcept {
    // A stream that is not open has no mode to set; writing to it fails on its own.
    std::fflush(stdout);
    std::fflush(stderr);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    if (!is_console(STD_OUTPUT_HANDLE) && !is_console(STD_ERROR_HANDLE)) return;
    const UINT previous = ::GetConsoleOutputCP();
    if (previous != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) previous_code_page_ = previous;
}

Utf8StandardStreams::~Utf8StandardStreams() {
    if (previous_code_page_ == 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::SetConsoleOutputCP(previous_code_page_);
}

}  // namespace qor::platform
