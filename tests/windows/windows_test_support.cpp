/*
 * Gives the Windows tests surroundings they control and direct views of what the system holds:
 * environment values, process lifetimes, access lists and a PATH with one program in it.
 * Environment values pass through as UTF-16, and narrow turns them into UTF-8 for messages and for
 * the PATH guard. Trouble in FakeGh or ScopedWideEnv is recorded as a test failure and the test
 * runs on, whereas set_access_list hands its error code to the caller.
 */
#include "windows_test_support.h"

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <vector>

namespace qor::test {

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    // The first call only measures and the second fills. The empty view has returned by now, since
    // the converter takes a source length of 0 as an error.
    const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                             nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                          length);
    return wide;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                             nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), length, nullptr,
                          nullptr);
    return utf8;
}

// dir_ is declared before path_, so the directory exists when PATH is pointed at it, and PATH is
// restored before dir_ is destroyed.
FakeGh::FakeGh(std::string_view variant) : path_("PATH", narrow(dir_.path().native())) {
    const auto source = executable_dir() / ("fake_gh_" + std::string(variant) + ".exe");
    std::error_code error;
    std::filesystem::copy_file(source, dir_.path() / "gh.exe", error);
    if (error) ADD_FAILURE() << "cannot copy " << source << ": " << error.message();
}

std::optional<std::wstring> read_wide_env(const wchar_t* name) {
    // Room for the longest value Windows allows, 32767 characters and a terminator, so no
    // measuring call is needed.
    std::wstring buffer(32768, L'\0');
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(name, buffer.data(), static_cast<DWORD>(buffer.size()));
    // A length of 0 is also what an empty variable gives; the last error, cleared before the call,
    // tells absent from empty.
    if (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    buffer.resize(length);
    return buffer;
}

ScopedWideEnv::ScopedWideEnv(const wchar_t* name, const wchar_t* value) : name_(name), saved_(read_wide_env(name)) {
    if (!::SetEnvironmentVariableW(name, value)) ADD_FAILURE() << "cannot set " << narrow(name);
}

ScopedWideEnv::~ScopedWideEnv() {
    // A null value removes the variable, which brings back its earlier absence.
    if (!::SetEnvironmentVariableW(name_, saved_ ? saved_->c_str() : nullptr))
        ADD_FAILURE() << "cannot restore " << narrow(name_);
}

ProcessWatch::ProcessWatch(std::uint32_t pid) : handle_(::OpenProcess(SYNCHRONIZE, FALSE, pid)) {}

ProcessWatch::~ProcessWatch() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
}

// A wait of 0 ms only polls: the handle is signaled once the process has ended.
bool ProcessWatch::ended() const { return handle_ != nullptr && ::WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0; }

bool becomes_not_alive(std::uint32_t pid, std::chrono::milliseconds timeout) {
    constexpr DWORD PAUSE_MS = 50;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Bounds the polls as well as the time: 120 ms gives 120 / 50 + 1 = 3 rounds.
    const auto rounds = timeout.count() / PAUSE_MS + 1;
    for (long long round = 0; round < rounds; ++round) {
        if (!platform::process_alive(pid)) return true;
        if (std::chrono::steady_clock::now() >= deadline) break;
        ::Sleep(PAUSE_MS);
    }
    return !platform::process_alive(pid);
}

std::wstring with_own_sid(std::wstring sddl) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return sddl;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    const BOOL read = ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
    ::CloseHandle(token);
    wchar_t* sid = nullptr;
    if (!read || !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) return sddl;
    // Only the two letters after the semicolon are replaced. The search can resume at the same
    // place because the SID put there no longer matches.
    for (std::size_t at = sddl.find(L";ME)"); at != std::wstring::npos; at = sddl.find(L";ME)", at))
        sddl.replace(at + 1, 2, sid);
    ::LocalFree(sid);
    return sddl;
}

unsigned long set_access_list(const std::filesystem::path& path, const std::wstring& dacl) {
    const std::wstring sddl = with_own_sid(dacl);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return ::GetLastError();
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL acl = nullptr;
    DWORD result = ERROR_SUCCESS;
    // acl points into descriptor, so descriptor is freed only after the list has been set.
    if (!::GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted)) result = ::GetLastError();
    std::wstring name = path.native();
    if (result == ERROR_SUCCESS)
        result = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, acl, nullptr);
    ::LocalFree(descriptor);
    return result;
}

}  // namespace qor::test
