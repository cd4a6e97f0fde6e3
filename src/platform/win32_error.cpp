// Win32 and Winsock errors in the system's own words, in UTF-8 (win32_error.h).
#include "platform/win32_error.h"

#include <memory>
#include <string>
#include <string_view>

namespace qor::platform {
namespace {

// FormatMessageW takes the buffer it allocates from the local heap, so the text has to go back
// through LocalFree, not delete or free.
struct LocalFreer {
    void operator()(wchar_t* text) const noexcept { ::LocalFree(text); }
};

// The system's text for code, its closing line break and full stop taken off, as the other
// platform's strerror words have neither; empty when the system has none.
std::string system_text(DWORD code) {
    wchar_t* raw = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call stores a pointer to a new buffer in raw, hence
    // the cast of raw's address. FORMAT_MESSAGE_IGNORE_INSERTS leaves placeholders such as %1 in
    // the text, since no arguments are passed to fill them.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
    // Owned before the first return, so every way out frees the buffer.
    const std::unique_ptr<wchar_t, LocalFreer> owned(raw);
    if (length == 0 || raw == nullptr) return {};
    std::wstring_view wide(raw, length);
    // "Access is denied.\r\n" becomes "Access is denied"; a text of nothing but these characters
    // ends up empty.
    while (!wide.empty() &&
           (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ' || wide.back() == L'.'))
        wide.remove_suffix(1);
    if (wide.empty()) return {};
    // The first call only measures. As the length is passed explicitly, size counts no terminating
    // NUL, and the second call fills text exactly.
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                           nullptr, nullptr);
    if (size <= 0) return {};
    std::string text(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
    return text;
}

class Win32Category final : public std::error_category {
public:
    const char* name() const noexcept override { return "win32"; }

    std::string message(int code) const override {
        std::string text = system_text(static_cast<DWORD>(code));
        if (text.empty()) return "Windows error " + std::to_string(code);
        return text;
    }

    // Comparing an error code with a std::errc value comes through here, while the code itself
    // keeps its Windows number.
    std::error_condition default_error_condition(int code) const noexcept override {
        switch (static_cast<DWORD>(code)) {
            // Wider than is_missing_error, which accepts only the first two of these.
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND:
            case ERROR_INVALID_DRIVE:
            case ERROR_BAD_NETPATH: return std::errc::no_such_file_or_directory;
            // A file another process holds open thus also compares equal to permission_denied;
            // telling it from a real denial takes the number itself.
            case ERROR_ACCESS_DENIED:
            case ERROR_SHARING_VIOLATION:
            case ERROR_LOCK_VIOLATION:
            case WSAEACCES: return std::errc::permission_denied;
            case ERROR_FILE_EXISTS:
            case ERROR_ALREADY_EXISTS: return std::errc::file_exists;
            case ERROR_DIRECTORY: return std::errc::not_a_directory;
            case ERROR_DIR_NOT_EMPTY: return std::errc::directory_not_empty;
            case ERROR_DISK_FULL:
            case ERROR_HANDLE_DISK_FULL: return std::errc::no_space_on_device;
            case ERROR_WRITE_PROTECT: return std::errc::read_only_file_system;
            case ERROR_FILENAME_EXCED_RANGE:
            case ERROR_BUFFER_OVERFLOW: return std::errc::filename_too_long;
            case ERROR_INVALID_NAME:
            case ERROR_INVALID_PARAMETER:
            case WSAEINVAL: return std::errc::invalid_argument;
            case ERROR_NOT_ENOUGH_MEMORY:
            case ERROR_OUTOFMEMORY: return std::errc::not_enough_memory;
            case ERROR_BROKEN_PIPE:
            case ERROR_NO_DATA: return std::errc::broken_pipe;
            case ERROR_TOO_MANY_OPEN_FILES:
            case WSAEMFILE: return std::errc::too_many_files_open;
            case ERROR_NOT_SUPPORTED: return std::errc::not_supported;
            case WSAEINTR: return std::errc::interrupted;
            case WSAEWOULDBLOCK: return std::errc::operation_would_block;
            case WSAEINPROGRESS: return std::errc::operation_in_progress;
            case WSAEADDRINUSE: return std::errc::address_in_use;
            case WSAEADDRNOTAVAIL: return std::errc::address_not_available;
            case WSAENETUNREACH: return std::errc::network_unreachable;
            case WSAECONNABORTED: return std::errc::connection_aborted;
            case WSAECONNRESET: return std::errc::connection_reset;
            case WSAENOBUFS: return std::errc::no_buffer_space;
            case WSAENOTCONN: return std::errc::not_connected;
            case WSAETIMEDOUT:
            case ERROR_SEM_TIMEOUT: return std::errc::timed_out;
            case WSAECONNREFUSED: return std::errc::connection_refused;
            case WSAEHOSTUNREACH: return std::errc::host_unreachable;
            // An unlisted number stays a condition of this category, so it equals no std::errc
            // value.
            default: return {code, *this};
        }
    }
};

}  // namespace

const std::error_category& win32_category() noexcept {
    // Categories compare by address, so there must be one object for the whole program:
    // is_win32_error and comparisons between codes rely on it. The local static is built on first
    // use, even when threads race to it.
    static const Win32Category category;
    return category;
}

}  // namespace qor::platform
