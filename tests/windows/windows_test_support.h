// Helpers for the Windows platform tests: the helper programs built beside the test
// executable, a PATH that holds only a fake gh.exe, UTF-16 conversions for checking what
// the system holds, and a loopback listener.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

// After Winsock 2, which <windows.h> must not precede.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/tcp_connection.h"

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

// Winsock for the test's own sockets, started and stopped around a test.
class WinsockUser {
public:
    WinsockUser();
    WinsockUser(const WinsockUser&) = delete;
    WinsockUser& operator=(const WinsockUser&) = delete;
    ~WinsockUser();
};

// Owns a socket of the test.
class TestSocket {
public:
    TestSocket() noexcept = default;
    explicit TestSocket(SOCKET socket) noexcept : socket_(socket) {}
    TestSocket(TestSocket&& other) noexcept;
    TestSocket& operator=(TestSocket&& other) noexcept;
    TestSocket(const TestSocket&) = delete;
    TestSocket& operator=(const TestSocket&) = delete;
    ~TestSocket();
    SOCKET get() const noexcept { return socket_; }
    bool valid() const noexcept { return socket_ != INVALID_SOCKET; }

private:
    SOCKET socket_ = INVALID_SOCKET;
};

// A TCP listener on a loopback address (127.0.0.1 or ::1) and a port the system picks.
class LoopbackListener {
public:
    // Nothing when the loopback address of that family cannot be used here.
    static std::optional<LoopbackListener> open(SocketAddress::Family family, int backlog);
    // The listener's address, as the platform layer takes it.
    SocketAddress address() const;
    // Accepts one connection, waiting at most timeout.
    std::optional<TestSocket> accept_one(std::chrono::milliseconds timeout) const;

private:
    LoopbackListener(TestSocket socket, SocketAddress address) : socket_(std::move(socket)), address_(address) {}
    TestSocket socket_;
    SocketAddress address_;
};

// Everything the peer sends until it closes, waiting at most timeout in all; nothing when
// reading fails or the time runs out.
std::optional<std::string> read_until_closed(const TestSocket& socket, std::chrono::milliseconds timeout);

}  // namespace qor::test
