// The long form of a Windows path (platform.h's long_path_form).
#include "platform/native.h"

#include <string>

#include "platform/platform.h"

namespace qor::platform {
namespace {

// The shortest path that gets the long form. Below MAX_PATH (260) by room for what the system
// and SQLite append to a name it was given: CreateDirectoryW takes at most MAX_PATH - 12
// units, and SQLite names its "-journal", "-wal" and "-shm" files after the database.
constexpr std::size_t LONG_FORM_FROM = MAX_PATH - 32;

constexpr std::wstring_view VERBATIM_PREFIX = L"\\\\?\\";
constexpr std::wstring_view VERBATIM_UNC_PREFIX = L"\\\\?\\UNC\\";

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

std::filesystem::path long_path_form(const std::filesystem::path& path) {
    const std::wstring& native = path.native();
    if (native.size() < LONG_FORM_FROM) return path;
    if (native.starts_with(VERBATIM_PREFIX) || native.starts_with(L"\\\\.\\")) return path;
    // The verbatim form is taken as it is written: no relative part, no "." or "..", and only
    // backslashes. GetFullPathNameW does what the system would otherwise do to the name, as a
    // computation on the text that takes long names too.
    const DWORD needed = ::GetFullPathNameW(native.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return path;
    std::wstring full(needed, L'\0');
    const DWORD length = ::GetFullPathNameW(native.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed) return path;
    full.resize(length);
    if (full.size() >= 2 && is_separator(full[0]) && is_separator(full[1]))
        return std::wstring(VERBATIM_UNC_PREFIX) + full.substr(2);
    return std::wstring(VERBATIM_PREFIX) + full;
}

}  // namespace qor::platform
