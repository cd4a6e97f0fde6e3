// Windows side of platform.h's file system: the steps of create_directories, the resolved
// file and its atomic replacement, the empty marker file, the readable file, reserved names
// and private temporary directories.
#include "platform/native.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "base/scope_guard.h"
#include "platform/file_system_internal.h"
#include "platform/platform.h"
#include "platform/win32_backoff.h"
#include "platform/win32_error.h"
#include "platform/win32_handle.h"
#include "platform/win32_text.h"

namespace qor::platform {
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
    const DWORD attributes = ::GetFileAttributesW(long_path_form(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::make_error_code(std::errc::not_a_directory);
    return {};
}

bool means_missing(const std::error_code& error) noexcept {
    return is_win32_error(error) && is_missing_error(static_cast<DWORD>(error.value()));
}

Result<void, std::error_code> make_directory(const std::filesystem::path& path) {
    if (::CreateDirectoryW(long_path_form(path).c_str(), nullptr)) return {};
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
    const HANDLE search = ::FindFirstFileExW(long_path_form(pattern).c_str(), FindExInfoBasic, &entry,
                                             FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring_view name(entry.cFileName);
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
        if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
        if (!is_temp_suffix(name.substr(prefix.size()))) continue;
        const std::filesystem::path candidate = directory / std::wstring(name);
        UniqueHandle doomed(::CreateFileW(long_path_form(candidate).c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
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
    const std::wstring target = long_path_form(std::filesystem::absolute(path, absolute_error)).native();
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
            return ::MoveFileExW(long_path_form(temp).c_str(), long_path_form(path).c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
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
            file = UniqueHandle(::CreateFileW(long_path_form(path).c_str(), GENERIC_READ, SHARE_ALL, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | flags, nullptr));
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
    const DWORD attributes = ::GetFileAttributesW(long_path_form(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        // Missing: the file is made here. A missing directory shows when the temporary file
        // cannot be made in it.
        if (is_missing_error(error)) return ResolvedFile(-1, path);
        return Failure{system_error(error)};
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Failure{std::make_error_code(std::errc::is_a_directory)};
    UniqueHandle file(::CreateFileW(long_path_form(path).c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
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
    UniqueHandle file(::CreateFileW(long_path_form(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
            return std::make_error_code(std::errc::file_exists);
        return system_error(error);
    }
    ScopeGuard remove_partial([&]() noexcept {
        file.reset();
        ::DeleteFileW(long_path_form(path).c_str());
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
        file = UniqueHandle(::CreateFileW(long_path_form(temp).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE,
                                          nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid()) {
            const DWORD error = ::GetLastError();
            if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return system_error(error);
        }
    }
    if (!file.valid()) return system_error(ERROR_FILE_EXISTS);

    ScopeGuard remove_temp([&]() noexcept {
        file.reset();
        ::DeleteFileW(long_path_form(temp).c_str());
    });
    // A directory that has taken the name since the links were followed is left alone.
    const DWORD attributes = ::GetFileAttributesW(long_path_form(path).c_str());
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

Result<EmptyFileWrite, std::error_code> write_empty_file(const std::filesystem::path& path) {
    // The reparse-point flag opens a link at the name itself rather than what it names, and
    // OPEN_ALWAYS creates a missing file without truncating an existing one: only a regular
    // file may lose its content, which is known only after the open. Others may go on
    // reading, writing or deleting the marker meanwhile.
    UniqueHandle file(::CreateFileW(long_path_form(path).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) {
        const DWORD error = ::GetLastError();
        // A directory cannot be opened this way; it is left alone like any other non-file.
        const DWORD attributes = ::GetFileAttributesW(long_path_form(path).c_str());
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
        if (::CreateDirectoryW(long_path_form(candidate).c_str(), nullptr)) return candidate;
        const DWORD error = ::GetLastError();
        if (error != ERROR_ALREADY_EXISTS) return Failure{system_error(error)};
    }
    return Failure{system_error(ERROR_ALREADY_EXISTS)};
}

std::optional<std::string> stored_name_if_different(const std::filesystem::path& path) {
    // A search for the exact name, without wildcards, returns the entry as the directory
    // stores it.
    WIN32_FIND_DATAW entry{};
    const HANDLE search = ::FindFirstFileExW(long_path_form(path).c_str(), FindExInfoBasic, &entry,
                                             FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return std::nullopt;
    ::FindClose(search);
    const std::wstring_view stored(entry.cFileName);
    if (stored == path.filename().native()) return std::nullopt;
    bool valid_unicode = true;
    return wtf8_from_wide(stored, valid_unicode);
}

}  // namespace qor::platform
