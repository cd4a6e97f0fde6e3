// Windows side of the operating-system layer: Win32 and Winsock behind platform.h.
//
// Text crosses this boundary as UTF-8 and is UTF-16 inside; paths arrive as
// std::filesystem::path, whose native form is already UTF-16 here.
#include "platform/windows_prelude.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "platform/tcp_connection.h"

#include "base/scope_guard.h"
#include "base/utf8.h"
#include "platform/directory_steps.h"
#include "platform/native_socket_address.h"
#include "platform/platform.h"
#include "platform/temporary_names.h"
#include "platform/win32_backoff.h"
#include "platform/win32_error.h"

#ifdef _MSC_VER
#pragma comment(lib, "ws2_32.lib")
#endif

namespace qor::platform {
namespace {

std::error_code invalid_argument() { return std::make_error_code(std::errc::invalid_argument); }

// Owns a kernel handle; both null and INVALID_HANDLE_VALUE mean "none".
class UniqueHandle {
public:
    UniqueHandle() noexcept = default;
    explicit UniqueHandle(HANDLE handle) noexcept : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    bool valid() const noexcept { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const noexcept { return handle_; }
    HANDLE release() noexcept { return std::exchange(handle_, nullptr); }
    void reset() noexcept {
        if (valid()) ::CloseHandle(handle_);
        handle_ = nullptr;
    }
    // Closes now and reports the error, which a destructor would have to drop.
    Result<void, std::error_code> close() noexcept {
        if (!valid()) return {};
        const HANDLE handle = std::exchange(handle_, nullptr);
        if (!::CloseHandle(handle)) return last_error();
        return {};
    }

private:
    HANDLE handle_ = nullptr;
};

bool contains_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// ---------------------------------------------------------------------------------------
// UTF-8 and UTF-16

bool is_high_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// UTF-16 to UTF-8. A lone surrogate cannot be UTF-8; it is written in the three-byte form
// that WTF-8 uses, so the text stays lossless, and valid_unicode turns false.
std::string wtf8_from_wide(std::wstring_view wide, bool& valid_unicode) {
    valid_unicode = true;
    std::string out;
    out.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        const auto unit = static_cast<std::uint32_t>(static_cast<std::uint16_t>(wide[i]));
        if (is_high_surrogate(unit) && i + 1 < wide.size()) {
            const auto next = static_cast<std::uint32_t>(static_cast<std::uint16_t>(wide[i + 1]));
            if (is_low_surrogate(next)) {
                append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                ++i;
                continue;
            }
        }
        if (is_high_surrogate(unit) || is_low_surrogate(unit)) valid_unicode = false;
        append_utf8(out, unit);
    }
    return out;
}

// UTF-8 to UTF-16. Also takes the WTF-8 form of a lone surrogate (what wtf8_from_wide
// writes), so such a value can be put back exactly. Nothing for any other ill-formed input,
// including a surrogate pair spelled as two three-byte forms, which WTF-8 does not allow.
std::optional<std::wstring> wide_from_utf8(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    bool previous_was_lone_high = false;
    while (!text.empty()) {
        const std::optional<Utf8CodePoint> decoded = decode_utf8_sequence(text, /*allow_surrogates=*/true);
        if (!decoded) return std::nullopt;
        text.remove_prefix(decoded->length);
        std::uint32_t code_point = decoded->code_point;
        if (is_low_surrogate(code_point) && previous_was_lone_high) return std::nullopt;
        previous_was_lone_high = is_high_surrogate(code_point);
        if (code_point >= 0x10000) {
            code_point -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (code_point >> 10));
            out += static_cast<wchar_t>(0xDC00 + (code_point & 0x3FF));
        } else {
            out += static_cast<wchar_t>(code_point);
        }
    }
    return out;
}

// An environment variable name as UTF-16: not empty, no '=' (which separates name from value
// in the environment block) and no NUL.
std::optional<std::wstring> env_name(const char* name) {
    if (name == nullptr) return std::nullopt;
    const std::string_view text(name);
    if (text.empty() || text.find('=') != std::string_view::npos) return std::nullopt;
    return wide_from_utf8(text);
}

// A value's current text, or nothing when the variable is not set.
std::optional<std::wstring> read_env(const std::wstring& name) {
    std::wstring buffer(128, L'\0');
    // The value can grow between the size query and the read; a few rounds settle it.
    for (int round = 0; round < 8; ++round) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD length = ::GetEnvironmentVariableW(name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            // Zero is both "empty value" and "failure"; only the error tells them apart.
            if (::GetLastError() != ERROR_SUCCESS) return std::nullopt;
            return std::wstring();
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        buffer.assign(length, L'\0');  // length counts the terminator here
    }
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Environment

std::optional<EnvValue> get_env(const char* name) {
    const auto wide_name = env_name(name);
    if (!wide_name) return std::nullopt;
    const auto value = read_env(*wide_name);
    if (!value) return std::nullopt;
    EnvValue result;
    result.text = wtf8_from_wide(*value, result.valid_unicode);
    return result;
}

Result<void, std::error_code> set_env(const char* name, std::string_view value) {
    const auto wide_name = env_name(name);
    if (!wide_name || contains_nul(value)) return invalid_argument();
    const auto wide_value = wide_from_utf8(value);
    if (!wide_value) return invalid_argument();
    if (!::SetEnvironmentVariableW(wide_name->c_str(), wide_value->c_str())) return last_error();
    return {};
}

Result<void, std::error_code> unset_env(const char* name) {
    const auto wide_name = env_name(name);
    if (!wide_name) return invalid_argument();
    if (::SetEnvironmentVariableW(wide_name->c_str(), nullptr)) return {};
    const DWORD error = ::GetLastError();
    if (error != ERROR_ENVVAR_NOT_FOUND) return system_error(error);
    return {};
}

HomeRules home_rules() { return HomeRules::Windows; }

// ---------------------------------------------------------------------------------------
// File system

namespace {

constexpr int MAX_NAME_ATTEMPTS = 100;

// 16 random hexadecimal digits for a fresh file or directory name.
std::wstring random_suffix(std::random_device& source) {
    static constexpr wchar_t DIGITS[] = L"0123456789abcdef";
    std::wstring suffix;
    for (int half = 0; half < 2; ++half) {
        std::uint32_t bits = source();
        for (int digit = 0; digit < 8; ++digit, bits >>= 4) suffix += DIGITS[bits & 0xF];
    }
    return suffix;
}

Result<void, std::error_code> write_all(HANDLE file, std::string_view data) {
    while (!data.empty()) {
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file, data.data(), chunk, &written, nullptr)) return last_error();
        if (written == 0) return std::make_error_code(std::errc::io_error);
        data.remove_prefix(written);
    }
    return {};
}

Result<std::string, std::error_code> read_to_end(HANDLE file) {
    std::string content;
    char buffer[1 << 16];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file, buffer, sizeof buffer, &got, nullptr)) return Failure{last_error()};
        if (got == 0) return content;
        content.append(buffer, got);
    }
}

// Every kind of sharing: a handle of ours never makes another process's rename over the file,
// or anyone's write or delete, fail with a sharing violation.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The one refusal a read meets for a moment while a rename over the file is under way.
bool is_sharing_violation(DWORD error) { return error == ERROR_SHARING_VIOLATION; }

}  // namespace

Result<void, std::error_code> find_directory(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::make_error_code(std::errc::not_a_directory);
    return {};
}

bool means_missing(const std::error_code& error) noexcept {
    return error.category() == std::system_category() && is_missing_error(static_cast<DWORD>(error.value()));
}

Result<void, std::error_code> make_directory(const std::filesystem::path& path) {
    if (::CreateDirectoryW(path.c_str(), nullptr)) return {};
    const DWORD error = ::GetLastError();
    // Another thread or process may have created it meanwhile.
    if (error == ERROR_ALREADY_EXISTS && find_directory(path)) return {};
    return system_error(error);
}

namespace {

constexpr std::size_t TEMP_SUFFIX_LENGTH = 16;

bool is_temp_suffix(std::wstring_view suffix) {
    return suffix.size() == TEMP_SUFFIX_LENGTH && std::all_of(suffix.begin(), suffix.end(), [](wchar_t c) {
               return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f');
           });
}

// Removes the temporary files of replace_file calls for the same target whose process died
// before the rename. A call in progress holds its temporary file open until the rename is
// done, so the exclusive open here fails for it; only abandoned ones go. The reparse-point
// flag makes a link named like a temporary file go, not what it names.
void remove_abandoned_temporaries(const std::filesystem::path& directory, const std::wstring& prefix) {
    WIN32_FIND_DATAW entry{};
    const std::filesystem::path pattern = directory / (prefix + L"*");
    const HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr,
                                             0);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring_view name(entry.cFileName);
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
        if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
        if (!is_temp_suffix(name.substr(prefix.size()))) continue;
        const std::filesystem::path candidate = directory / std::wstring(name);
        UniqueHandle doomed(::CreateFileW(candidate.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    } while (::FindNextFileW(search, &entry));
    ::FindClose(search);
}

// The rename that Windows 10 (1607) and later offer through FileRenameInfoEx: with POSIX
// semantics it replaces path even while others hold it open, as long as they share delete
// (the settings reader does), and they go on reading the old file. The classic rename refuses
// a file that anyone holds open. The layout is FILE_RENAME_INFO's with its flags member, which
// older SDK headers do not declare; so are the class and flag values.
struct RenameInfoEx {
    DWORD flags;
    HANDLE root_directory;
    DWORD file_name_length;
    WCHAR file_name[1];
};
constexpr auto FILE_RENAME_INFO_EX_CLASS = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD RENAME_REPLACE_IF_EXISTS = 0x1;
constexpr DWORD RENAME_POSIX_SEMANTICS = 0x2;

// Renames the file open as file (with DELETE access) over path the POSIX way. Fails where the
// system or the file system has no such rename (older Windows, FAT, Wine), among other errors.
Result<void, std::error_code> posix_rename_over(HANDLE file, const std::filesystem::path& path) {
    std::error_code absolute_error;
    const std::wstring target = std::filesystem::absolute(path, absolute_error).native();
    if (absolute_error) return absolute_error;
    const std::size_t name_bytes = target.size() * sizeof(WCHAR);
    std::vector<unsigned char> buffer(offsetof(RenameInfoEx, file_name) + name_bytes + sizeof(WCHAR), 0);
    auto* info = reinterpret_cast<RenameInfoEx*>(buffer.data());
    info->flags = RENAME_REPLACE_IF_EXISTS | RENAME_POSIX_SEMANTICS;
    info->root_directory = nullptr;
    info->file_name_length = static_cast<DWORD>(name_bytes);
    std::memcpy(info->file_name, target.data(), name_bytes);
    if (!::SetFileInformationByHandle(file, FILE_RENAME_INFO_EX_CLASS, info, static_cast<DWORD>(buffer.size())))
        return last_error();
    return {};
}

// Renames temp over path. Windows refuses the rename for a moment while another rename
// over the same path is under way (access denied or a sharing violation), where POSIX would
// let both go through; such a refusal is retried a bounded number of times.
Result<void, std::error_code> rename_over(const std::filesystem::path& temp, const std::filesystem::path& path) {
    const DWORD error = with_backoff(
        [&] {
            return ::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        },
        [](DWORD failure) { return failure == ERROR_ACCESS_DENIED || failure == ERROR_SHARING_VIOLATION; });
    if (error != ERROR_SUCCESS) return system_error(error);
    return {};
}

// The name by which Windows knows the file open in handle, every link on the way resolved:
// "\\?\C:\dir\file" or "\\?\UNC\server\share\file".
Result<std::filesystem::path, std::error_code> final_path(HANDLE handle) {
    std::wstring name(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD length = ::GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()),
                                                         VOLUME_NAME_DOS);
        if (length == 0) return Failure{last_error()};
        // Too small a buffer gives the length needed, terminator included.
        if (length < name.size()) {
            name.resize(length);
            return std::filesystem::path(name);
        }
        name.resize(length);
    }
    return Failure{system_error(ERROR_INSUFFICIENT_BUFFER)};
}

// Opens path for reading, every kind of sharing allowed, retrying a passing sharing violation.
// flags may add FILE_FLAG_OPEN_REPARSE_POINT, to open a link at path rather than what it names.
Result<UniqueHandle, std::error_code> open_for_reading(const std::filesystem::path& path, DWORD flags = 0) {
    UniqueHandle file;
    const DWORD error = with_backoff(
        [&] {
            file = UniqueHandle(::CreateFileW(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                                              FILE_ATTRIBUTE_NORMAL | flags, nullptr));
            return file.valid();
        },
        is_sharing_violation);
    if (error != ERROR_SUCCESS) return Failure{system_error(error)};
    return file;
}

}  // namespace

// The attributes of a link itself tell a directory or a missing name; opening what path names
// then follows every link to the file at their end, whose final path holds no links. A
// dangling link fails at that open, since Windows does not say where a link points without
// reading the link's own data.
Result<ResolvedFile, std::error_code> ResolvedFile::resolve(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        // Missing: the file is made here. A missing directory shows when the temporary file
        // cannot be made in it.
        if (is_missing_error(error)) return ResolvedFile(-1, path);
        return Failure{system_error(error)};
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Failure{std::make_error_code(std::errc::is_a_directory)};
    UniqueHandle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return Failure{last_error()};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) return Failure{last_error()};
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return Failure{std::make_error_code(std::errc::is_a_directory)};
    // Windows' own links are reparse points, while under Wine a POSIX link shows as a plain
    // file; the final path resolves both, so it is taken whenever it can be had. Without it a
    // plain file is replaced under its own name.
    auto resolved = final_path(file.get());
    if (!resolved) {
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Failure{resolved.error()};
        return ResolvedFile(-1, path);
    }
    return ResolvedFile(-1, std::move(resolved).value());
}

void ResolvedFile::close() noexcept { native_ = -1; }

Result<std::optional<std::string>, std::error_code> ResolvedFile::read() {
    // The file at the final path, as a save in another process may have renamed it there since;
    // a link that has taken that name since leads somewhere else and is not followed.
    auto opened = open_for_reading(name_, FILE_FLAG_OPEN_REPARSE_POINT);
    if (!opened) {
        if (is_missing_error(static_cast<DWORD>(opened.error().value()))) return std::optional<std::string>{};
        return failure_of(std::move(opened));
    }
    const UniqueHandle file = std::move(opened).value();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) return Failure{last_error()};
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return Failure{std::make_error_code(std::errc::too_many_symbolic_link_levels)};
    // Pipes, consoles and devices are no regular files, and a read from them could block.
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) return std::optional<std::string>{};
    auto content = read_to_end(file.get());
    if (!content) return failure_of(std::move(content));
    return std::optional<std::string>{std::move(content).value()};
}

Result<void, std::error_code> ResolvedFile::create_beside(const std::filesystem::path& name, std::string_view content) {
    const std::filesystem::path path = temporary_names_for(name_).directory / name;
    // The reparse-point flag makes a link at the name count as taken instead of leading the
    // new file elsewhere; no sharing while the copy is written.
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
            return std::make_error_code(std::errc::file_exists);
        return system_error(error);
    }
    ScopeGuard remove_partial([&]() noexcept {
        file.reset();
        ::DeleteFileW(path.c_str());
    });
    if (auto written = write_all(file.get(), content); !written) return written;
    if (!::FlushFileBuffers(file.get())) return last_error();
    if (auto closed = file.close(); !closed) return closed;
    remove_partial.cancel();
    return {};
}

Result<void, std::error_code> ResolvedFile::replace(std::string_view content) {
    const std::filesystem::path& path = name_;
    const TemporaryNames names = temporary_names_for(path);
    const std::filesystem::path& directory = names.directory;
    const std::wstring& prefix = names.prefix;
    remove_abandoned_temporaries(directory, prefix);

    std::random_device random;
    std::filesystem::path temp;
    UniqueHandle file;
    for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS && !file.valid(); ++attempt) {
        temp = directory / (prefix + random_suffix(random));
        // Shared for deletion only, which the rename needs: no one else can read or write the
        // file, and another call's sweep cannot take it while this handle is open. DELETE
        // access lets the handle itself be renamed.
        file = UniqueHandle(::CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid()) {
            const DWORD error = ::GetLastError();
            if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return system_error(error);
        }
    }
    if (!file.valid()) return system_error(ERROR_FILE_EXISTS);

    ScopeGuard remove_temp([&]() noexcept {
        file.reset();
        ::DeleteFileW(temp.c_str());
    });
    // A directory that has taken the name since the links were followed is left alone.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return std::make_error_code(std::errc::is_a_directory);
    if (auto written = write_all(file.get(), content); !written) return written;
    if (!::FlushFileBuffers(file.get())) return last_error();
    // The handle stays open across the rename; afterwards it names path, and closing it can
    // no longer lose anything. Where the POSIX rename is not to be had, or fails, the classic
    // one decides.
    if (!posix_rename_over(file.get(), path)) {
        if (auto renamed = rename_over(temp, path); !renamed) return renamed;
    }
    remove_temp.cancel();
    return {};
}

Result<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view content) {
    auto file = ResolvedFile::resolve(path);
    if (!file) return failure_of(std::move(file));
    return file->replace(content);
}

Result<EmptyFileWrite, std::error_code> write_empty_file(const std::filesystem::path& path) {
    // The reparse-point flag opens a link at the name itself rather than what it names, and
    // OPEN_ALWAYS creates a missing file without truncating an existing one: only a regular
    // file may lose its content, which is known only after the open. Others may go on
    // reading, writing or deleting the marker meanwhile.
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr));
    if (!file.valid()) {
        const DWORD error = ::GetLastError();
        // A directory cannot be opened this way; it is left alone like any other non-file.
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
            return EmptyFileWrite::LeftAlone;
        return Failure{system_error(error)};
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) return Failure{last_error()};
    // A second name of a regular file is that file: truncating it would empty the other name.
    if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
        info.nNumberOfLinks > 1)
        return EmptyFileWrite::LeftAlone;
    if (info.nFileSizeHigh != 0 || info.nFileSizeLow != 0) {
        FILE_END_OF_FILE_INFO end{};
        if (!::SetFileInformationByHandle(file.get(), FileEndOfFileInfo, &end, sizeof end))
            return Failure{last_error()};
    }
    if (auto closed = file.close(); !closed) return failure_of(std::move(closed));
    return EmptyFileWrite::Written;
}

Result<ReadableFile, std::error_code> ReadableFile::open(const std::filesystem::path& path) {
    // A directory cannot be opened this way at all (that needs FILE_FLAG_BACKUP_SEMANTICS). The
    // open meets a sharing violation for a moment while a rename over the file is under way;
    // taking that for "no file" would make a load answer the default record, so it is retried.
    auto file = open_for_reading(path);
    if (!file) return failure_of(std::move(file));
    // Pipes, consoles and devices are no regular files, and a read from them could block.
    if (::GetFileType(file->get()) != FILE_TYPE_DISK) return Failure{invalid_argument()};
    return ReadableFile(reinterpret_cast<std::intptr_t>(file->release()));
}

void ReadableFile::close() noexcept {
    if (native_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
    native_ = -1;
}

Result<std::string, std::error_code> ReadableFile::read_all() { return read_to_end(reinterpret_cast<HANDLE>(native_)); }

namespace {

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equals_ignoring_case(std::string_view text, std::string_view upper) {
    return text.size() == upper.size() &&
           std::equal(text.begin(), text.end(), upper.begin(), [](char a, char b) { return ascii_upper(a) == b; });
}

// CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to LPT9, in any letter case; Windows also takes
// the superscript digits one to three (UTF-8 C2 B9, C2 B2, C2 B3) as port numbers.
bool is_device_name(std::string_view base) {
    for (std::string_view device : {"CON", "PRN", "AUX", "NUL"}) {
        if (equals_ignoring_case(base, device)) return true;
    }
    if (base.size() < 4) return false;
    const std::string_view family = base.substr(0, 3);
    if (!equals_ignoring_case(family, "COM") && !equals_ignoring_case(family, "LPT")) return false;
    const std::string_view number = base.substr(3);
    if (number.size() == 1) return number[0] >= '1' && number[0] <= '9';
    return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

}  // namespace

bool is_reserved_path_component(std::string_view name) noexcept {
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20) return true;
        if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos) return true;
    }
    if (!name.empty() && (name.back() == '.' || name.back() == ' ')) return true;
    // A device name stays one with any extension, and Windows ignores spaces before the dot.
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    return is_device_name(base);
}

bool is_usable_file_name(std::string_view name) noexcept {
    // NTFS and ReFS take at most 255 UTF-16 units in one name.
    constexpr std::size_t LONGEST_NAME = 255;
    if (name.find_first_of("/\\") != std::string_view::npos || is_reserved_path_component(name)) return false;
    try {
        const auto wide = wide_from_utf8(name);
        return wide && wide->size() <= LONGEST_NAME;
    } catch (...) {
        return false;  // out of memory: no name is taken on a guess
    }
}

Result<std::filesystem::path, std::error_code> make_private_temp_dir(std::string_view prefix) {
    const auto wide_prefix = wide_from_utf8(prefix);
    if (!wide_prefix || contains_nul(prefix)) return Failure{invalid_argument()};
    std::wstring base(MAX_PATH + 1, L'\0');
    const DWORD length = ::GetTempPathW(static_cast<DWORD>(base.size()), base.data());
    if (length == 0) return Failure{last_error()};
    if (length >= base.size()) return Failure{system_error(ERROR_BUFFER_OVERFLOW)};
    base.resize(length);

    // The per-user temporary directory already keeps other users out; the directories made
    // in it inherit that. A fresh random name that CreateDirectoryW makes new is ours alone.
    std::random_device random;
    for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS; ++attempt) {
        std::filesystem::path candidate = std::filesystem::path(base) / (*wide_prefix + random_suffix(random));
        if (::CreateDirectoryW(candidate.c_str(), nullptr)) return candidate;
        const DWORD error = ::GetLastError();
        if (error != ERROR_ALREADY_EXISTS) return Failure{system_error(error)};
    }
    return Failure{system_error(ERROR_ALREADY_EXISTS)};
}

// ---------------------------------------------------------------------------------------
// Processes

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

bool process_alive(std::uint32_t pid) {
    if (pid == 0) return false;
    // Whether the process can be opened for a limited query is the whole test: any failure,
    // access denied included, answers false.
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return false;
    ::CloseHandle(process);
    return true;
}

namespace {

// The exit code a child ended by terminate() reports.
constexpr UINT TERMINATED_EXIT_CODE = 1;

// Appends one argument so that the C runtime's command-line parser (CommandLineToArgvW
// rules) gives it back unchanged: quoted when empty or holding white space or quotes,
// backslashes doubled only where they precede a quote.
void append_quoted_argument(std::string& command_line, std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        command_line += arg;
        return;
    }
    command_line += '"';
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < arg.size() && arg[i] == '\\') {
            ++i;
            ++backslashes;
        }
        if (i == arg.size()) {
            command_line.append(backslashes * 2, '\\');
            break;
        }
        if (arg[i] == '"') {
            command_line.append(backslashes * 2 + 1, '\\');
        } else {
            command_line.append(backslashes, '\\');
        }
        command_line += arg[i];
    }
    command_line += '"';
}

// The program name leads the command line; the parser reads it up to the first white space
// or between quotes, without backslash escapes, so it cannot hold a quote.
std::optional<std::wstring> build_command_line(const std::string& program, const std::vector<std::string>& args) {
    if (program.empty() || program.find('"') != std::string::npos || contains_nul(program)) return std::nullopt;
    std::string command_line;
    if (program.find_first_of(" \t") != std::string::npos) {
        command_line = "\"" + program + "\"";
    } else {
        command_line = program;
    }
    for (const auto& arg : args) {
        if (contains_nul(arg)) return std::nullopt;
        command_line += ' ';
        append_quoted_argument(command_line, arg);
    }
    return wide_from_utf8(command_line);
}

bool is_plain_file(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Finds program the way CreateProcessW would ("gh" means "gh.exe"), but only in the
// directories of PATH: CreateProcessW's own search looks into the current directory and the
// caller's own directory first, so a gh.exe dropped into either would be run instead.
Result<std::filesystem::path, std::error_code> find_program(const std::wstring& program) {
    std::filesystem::path name(program);
    if (!name.has_extension()) name += L".exe";
    if (name.has_parent_path() || name.has_root_path()) {
        if (is_plain_file(name)) return name;
        return Failure{system_error(ERROR_FILE_NOT_FOUND)};
    }
    const std::wstring search_path = read_env(L"PATH").value_or(std::wstring());
    // Entries are separated by ';' outside quotes; quotes protect a ';' inside an entry and
    // are not part of the directory name.
    std::wstring directory;
    bool quoted = false;
    for (std::size_t i = 0; i <= search_path.size(); ++i) {
        const wchar_t c = i < search_path.size() ? search_path[i] : L';';
        if (c == L'"') {
            quoted = !quoted;
        } else if (c == L';' && (!quoted || i == search_path.size())) {
            if (!directory.empty()) {
                std::filesystem::path candidate = std::filesystem::path(directory) / name;
                if (is_plain_file(candidate)) return candidate;
            }
            directory.clear();
            quoted = false;
        } else {
            directory += c;
        }
    }
    return Failure{system_error(ERROR_FILE_NOT_FOUND)};
}

// The attribute list that limits what a child inherits to the handles named in it.
class InheritedHandles {
public:
    InheritedHandles() = default;
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;
    ~InheritedHandles() {
        if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
    }

    // handles must stay alive and unchanged until the process has been created.
    Result<void, std::error_code> init(HANDLE* handles, std::size_t count) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return last_error();
        list_ = list;
        if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                         nullptr, nullptr))
            return last_error();
        return {};
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const noexcept { return list_; }

private:
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// An inheritable copy of this process's standard input, or nothing when it has none.
Result<UniqueHandle, std::error_code> inheritable_stdin() {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE) return UniqueHandle();
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), input, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return Failure{last_error()};
    return UniqueHandle(copy);
}

HANDLE process_handle(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }

Result<int, std::error_code> exit_code_of(HANDLE process) {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process, &code)) return Failure{last_error()};
    return static_cast<int>(code);
}

}  // namespace

Result<ChildProcess, std::error_code> ChildProcess::spawn(const std::string& program,
                                                          const std::vector<std::string>& args, StdinMode stdin_mode) {
    auto command_line = build_command_line(program, args);
    const auto wide_program = wide_from_utf8(program);
    if (!command_line || !wide_program) return Failure{invalid_argument()};
    auto executable = find_program(*wide_program);
    if (!executable) return failure_of(std::move(executable));

    // The child's standard streams must be inheritable to be handed over; the attribute list
    // below keeps every other inheritable handle of this process out of the child.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueHandle null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!null_device.valid()) return Failure{last_error()};
    UniqueHandle input;
    if (stdin_mode == StdinMode::Inherit) {
        auto copy = inheritable_stdin();
        if (!copy) return failure_of(std::move(copy));
        input = std::move(copy).value();
    }
    const HANDLE child_stdin = input.valid() ? input.get() : null_device.get();

    HANDLE handles[2] = {null_device.get(), input.get()};
    InheritedHandles inherited;
    if (auto ready = inherited.init(handles, input.valid() ? 2 : 1); !ready) return failure_of(std::move(ready));

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = child_stdin;
    startup.StartupInfo.hStdOutput = null_device.get();
    startup.StartupInfo.hStdError = null_device.get();
    startup.lpAttributeList = inherited.get();

    PROCESS_INFORMATION info{};
    const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
    if (!::CreateProcessW(executable.value().c_str(), command_line->data(), nullptr, nullptr, TRUE, flags, nullptr,
                          nullptr, &startup.StartupInfo, &info))
        return Failure{last_error()};
    UniqueHandle thread(info.hThread);
    ChildProcess child(reinterpret_cast<std::intptr_t>(info.hProcess));
    child.pid_ = static_cast<std::uint32_t>(info.dwProcessId);
    return child;
}

void ChildProcess::release() noexcept {
    if (native_ == -1) return;
    const HANDLE process = process_handle(native_);
    ::TerminateProcess(process, TERMINATED_EXIT_CODE);
    ::WaitForSingleObject(process, INFINITE);
    ::CloseHandle(process);
    native_ = -1;
}

Result<std::optional<int>, std::error_code> ChildProcess::try_wait() {
    if (native_ == -1) return Failure{std::make_error_code(std::errc::no_child_process)};
    const HANDLE process = process_handle(native_);
    const DWORD state = ::WaitForSingleObject(process, 0);
    if (state == WAIT_TIMEOUT) return std::optional<int>{};
    if (state != WAIT_OBJECT_0) return Failure{last_error()};
    auto code = exit_code_of(process);
    if (!code) return failure_of(std::move(code));
    ::CloseHandle(process);
    native_ = -1;
    return std::optional<int>{code.value()};
}

Result<void, std::error_code> ChildProcess::terminate() {
    if (native_ == -1) return std::make_error_code(std::errc::no_child_process);
    const HANDLE process = process_handle(native_);
    if (::TerminateProcess(process, TERMINATED_EXIT_CODE)) return {};
    const DWORD error = ::GetLastError();
    // A child that has ended already refuses termination with access denied; it is as good
    // as terminated, like a POSIX child that has become a zombie.
    if (::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return {};
    return system_error(error);
}

Result<int, std::error_code> ChildProcess::wait() {
    if (native_ == -1) return Failure{std::make_error_code(std::errc::no_child_process)};
    const HANDLE process = process_handle(native_);
    if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) return Failure{last_error()};
    auto code = exit_code_of(process);
    if (!code) return failure_of(std::move(code));
    ::CloseHandle(process);
    native_ = -1;
    return code.value();
}

// ---------------------------------------------------------------------------------------
// TCP client

namespace {

SOCKET socket_of(std::intptr_t native) { return static_cast<SOCKET>(native); }

using Clock = std::chrono::steady_clock;

// Non-blocking for the socket's whole life: the connect and every write wait in select, up to
// their deadline. (A send time limit through SO_SNDTIMEO would leave the socket in an
// undefined state once it expired.)
Result<void, std::error_code> set_non_blocking(SOCKET socket) {
    u_long non_blocking = 1;
    if (::ioctlsocket(socket, FIONBIO, &non_blocking) != 0) return Failure{last_socket_error()};
    return {};
}

// The error a failed connect left on the socket, if any.
Result<void, std::error_code> pending_socket_error(SOCKET socket) {
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
        return Failure{last_socket_error()};
    if (error != 0) return Failure{system_error(static_cast<DWORD>(error))};
    return {};
}

enum class Readiness { Writable, Failed };

// What a wait watches: a connect in progress can also fail, which select reports in its
// exception set; on a connected socket that set reports only urgent data, which must not end
// a wait for room.
enum class Awaiting { Connect, Room };

// Waits until the socket has room for bytes (or, awaiting a connect, has failed), within
// deadline. select rather than WSAPoll: WSAPoll on older Windows 10 builds never reports a
// refused connection.
Result<Readiness, std::error_code> await_writable(SOCKET socket, Clock::time_point deadline, Awaiting awaiting) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return Failure{std::make_error_code(std::errc::timed_out)};
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(socket, &writable);
        if (awaiting == Awaiting::Connect) FD_SET(socket, &failed);
        // timeval counts in a 32-bit long here; a farther deadline is waited for in steps.
        const auto wait = std::min<std::chrono::milliseconds::rep>(left.count(), 3'600'000);
        timeval limit{};
        limit.tv_sec = static_cast<long>(wait / 1000);
        limit.tv_usec = static_cast<long>((wait % 1000) * 1000);
        const int ready = ::select(0, nullptr, &writable, &failed, &limit);
        if (ready == SOCKET_ERROR) return Failure{last_socket_error()};
        if (ready > 0) return FD_ISSET(socket, &failed) ? Readiness::Failed : Readiness::Writable;
    }
}

// Waits for a non-blocking connect to finish within timeout and reports how it ended.
Result<void, std::error_code> await_connect(SOCKET socket, std::chrono::milliseconds timeout) {
    const auto ready = await_writable(socket, Clock::now() + timeout, Awaiting::Connect);
    if (!ready) return Failure{ready.error()};
    if (auto pending = pending_socket_error(socket); !pending) return pending;
    // Reported as failed but without an error: treat it as refused rather than as connected.
    if (*ready == Readiness::Failed) return Failure{system_error(WSAECONNREFUSED)};
    return {};
}

}  // namespace

}  // namespace qor::platform

namespace qor {

Result<TcpConnection, std::error_code> TcpConnection::connect(const SocketAddress& address,
                                                              std::chrono::milliseconds timeout) {
    using namespace platform;
    if (auto started = start_winsock(); !started) return failure_of(std::move(started));
    const NativeSocketAddress native = to_native(address);

    // Not inheritable, so a child started meanwhile cannot keep the connection open.
    const SOCKET socket = ::WSASocketW(native.family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                       WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) return Failure{last_socket_error()};
    TcpConnection connection(static_cast<std::intptr_t>(socket));
    if (native.family == AF_INET6) {
        // Windows makes IPv6 sockets IPv6-only unless told otherwise, where Linux does not; an
        // IPv4-mapped address (::ffff:127.0.0.1), which a registry row may hold, needs a
        // dual-stack socket, or the connection fails and the message goes to the spool.
        const DWORD v6_only = 0;
        if (::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6_only), sizeof v6_only) !=
            0)
            return Failure{last_socket_error()};
    }

    if (auto made = set_non_blocking(socket); !made) return failure_of(std::move(made));
    if (::connect(socket, native.get(), native.length) != 0) {
        const int error = ::WSAGetLastError();
        if (error != WSAEWOULDBLOCK) return Failure{system_error(static_cast<DWORD>(error))};
        if (auto connected = await_connect(socket, timeout); !connected) return failure_of(std::move(connected));
    }
    return connection;
}

void TcpConnection::close() noexcept {
    if (socket_ != -1) ::closesocket(platform::socket_of(socket_));
    socket_ = -1;
}

Result<std::size_t, std::error_code> TcpConnection::write_some(std::span<const std::string_view> parts,
                                                               Clock::time_point deadline) {
    if (socket_ == -1) return Failure{std::make_error_code(std::errc::not_connected)};
    const SOCKET socket = platform::socket_of(socket_);
    // A frame has four parts; more than that are offered in later calls. A buffer holds at
    // most 4 GiB - 1; the rest of a longer part waits for a later call too.
    constexpr std::size_t MAX_PARTS = 8;
    std::array<WSABUF, MAX_PARTS> buffers{};
    DWORD count = 0;
    for (const std::string_view part : parts.first(std::min(parts.size(), MAX_PARTS))) {
        const auto length = static_cast<ULONG>(std::min<std::size_t>(part.size(), std::numeric_limits<ULONG>::max()));
        buffers[count].buf = const_cast<char*>(part.data());
        buffers[count].len = length;
        ++count;
        if (length < part.size()) break;
    }
    for (;;) {
        DWORD sent = 0;
        if (::WSASend(socket, buffers.data(), count, &sent, 0, nullptr, nullptr) != SOCKET_ERROR)
            return static_cast<std::size_t>(sent);
        const int error = ::WSAGetLastError();
        // The caller retries interrupted writes by the portable condition.
        if (error == WSAEINTR) return Failure{std::make_error_code(std::errc::interrupted)};
        if (error != WSAEWOULDBLOCK) return Failure{platform::system_error(static_cast<DWORD>(error))};
        // A socket that failed meanwhile gives its error to the next send; a failure that
        // select never reports as room ends the wait at the deadline instead.
        if (auto ready = platform::await_writable(socket, deadline, platform::Awaiting::Room); !ready)
            return Failure{ready.error()};
    }
}

}  // namespace qor
