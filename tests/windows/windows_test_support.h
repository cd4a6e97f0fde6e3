// Helpers for the Windows platform tests: the helper programs built beside the test
// executable, a PATH that holds only a fake gh.exe, UTF-16 conversions for checking what
// the system holds, and watching a process end. The loopback peers are in
// support/loopback_peer.h.
#pragma once

#include "platform/native.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "support/test_support.h"

namespace qor::test {

// UTF-8 to UTF-16 and back for well-formed text, through the system's own converter.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// PATH holds only a fresh directory with gh.exe in it, a copy of the helper program
// fake_gh_<variant>.exe ("ok", "fails" or "hangs"), while the object lives.
class FakeGh {
public:
    explicit FakeGh(std::string_view variant);
    const std::filesystem::path& dir() const noexcept { return dir_.path(); }

private:
    TempDir dir_;
    ScopedEnv path_;
};

// Makes an environment variable hold exactly this UTF-16 value (which need not be valid
// Unicode) and restores the earlier value, or its absence, at the end.
class ScopedWideEnv {
public:
    ScopedWideEnv(const wchar_t* name, const wchar_t* value);
    ScopedWideEnv(const ScopedWideEnv&) = delete;
    ScopedWideEnv& operator=(const ScopedWideEnv&) = delete;
    ~ScopedWideEnv();

private:
    const wchar_t* name_;
    std::optional<std::wstring> saved_;
};

// The variable's value straight from the system, or nothing when it is not set.
std::optional<std::wstring> read_wide_env(const wchar_t* name);

// Watches a process by id through a handle of its own, which tells whether the process
// has ended at the moment of asking. (The handle keeps the process object, and so its id,
// in existence until the watch goes.)
class ProcessWatch {
public:
    explicit ProcessWatch(std::uint32_t pid);
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;
    ~ProcessWatch();
    bool watching() const noexcept { return handle_ != nullptr; }
    bool ended() const;

private:
    HANDLE handle_;
};

// True once process_alive(pid) answers false, asking for at most timeout. Wine keeps the
// process object of an ended child for a moment after its last handle is closed, so the
// answer of the first call may lag behind the child's end.
bool becomes_not_alive(std::uint32_t pid, std::chrono::milliseconds timeout);

// sddl, a security descriptor in SDDL ("D:P(A;;FA;;;SY)"), with each trustee "ME" replaced by
// this user's SID string.
std::wstring with_own_sid(std::wstring sddl);

// Gives path the access list dacl (SDDL, "ME" as above); it replaces the inherited one.
// Returns the system's error, or 0.
unsigned long set_access_list(const std::filesystem::path& path, const std::wstring& dacl);

}  // namespace qor::test
