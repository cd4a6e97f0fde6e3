// The Windows side's one way from a Win32 or Winsock error number to an error code, and the
// process's one start of Winsock. For the sources of this layer.
#pragma once

#include "platform/native.h"

#include <system_error>

#include <qor/result.h>

namespace qor::platform {

// The category of Win32 and Winsock error numbers. Its messages are the system's own words
// (FormatMessageW) in UTF-8, whichever compiler and runtime built the program, where the
// runtime's system_category would use the ANSI code page or its own words; its conditions map
// the numbers the library tells apart onto std::errc (ERROR_FILE_NOT_FOUND is
// no_such_file_or_directory, WSAECONNREFUSED connection_refused, ...).
const std::error_category& win32_category() noexcept;

// True when error holds a Win32 or Winsock number, of this category or the runtime's.
inline bool is_win32_error(const std::error_code& error) noexcept {
    return error.category() == win32_category() || error.category() == std::system_category();
}

inline std::error_code system_error(DWORD error) { return {static_cast<int>(error), win32_category()}; }
inline std::error_code last_error() { return system_error(::GetLastError()); }
inline std::error_code last_socket_error() { return system_error(static_cast<DWORD>(::WSAGetLastError())); }
// The error of a value that no Win32 call could take (a NUL inside, ill-formed UTF-8).
inline std::error_code invalid_argument() { return std::make_error_code(std::errc::invalid_argument); }

// The errors by which Windows says that nothing has the name.
inline bool is_missing_error(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// Winsock must be started once per process before the first socket; the function-local
// static (one for the whole program, as the function is inline) makes that thread-safe, and
// its destructor stops Winsock at exit.
class WinsockSession {
public:
    WinsockSession() noexcept {
        WSADATA data{};
        error_ = ::WSAStartup(MAKEWORD(2, 2), &data);
    }
    WinsockSession(const WinsockSession&) = delete;
    WinsockSession& operator=(const WinsockSession&) = delete;
    ~WinsockSession() {
        if (error_ == 0) ::WSACleanup();
    }
    int error() const noexcept { return error_; }

private:
    int error_ = 0;
};

inline Result<void, std::error_code> start_winsock() {
    static const WinsockSession session;
    if (session.error() != 0) return Failure{system_error(static_cast<DWORD>(session.error()))};
    return {};
}

}  // namespace qor::platform
