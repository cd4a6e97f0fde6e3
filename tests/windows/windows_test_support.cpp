#include "windows_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace qor::test {

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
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

FakeGh::FakeGh(std::string_view variant) : path_("PATH", narrow(dir_.path().native())) {
    const auto source = executable_dir() / ("fake_gh_" + std::string(variant) + ".exe");
    std::error_code error;
    std::filesystem::copy_file(source, dir_.path() / "gh.exe", error);
    if (error) ADD_FAILURE() << "cannot copy " << source << ": " << error.message();
}

std::optional<std::wstring> read_wide_env(const wchar_t* name) {
    std::wstring buffer(32768, L'\0');
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(name, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    buffer.resize(length);
    return buffer;
}

ScopedWideEnv::ScopedWideEnv(const wchar_t* name, const wchar_t* value) : name_(name), saved_(read_wide_env(name)) {
    if (!::SetEnvironmentVariableW(name, value)) ADD_FAILURE() << "cannot set " << narrow(name);
}

ScopedWideEnv::~ScopedWideEnv() {
    if (!::SetEnvironmentVariableW(name_, saved_ ? saved_->c_str() : nullptr))
        ADD_FAILURE() << "cannot restore " << narrow(name_);
}

ProcessWatch::ProcessWatch(std::uint32_t pid) : handle_(::OpenProcess(SYNCHRONIZE, FALSE, pid)) {}

ProcessWatch::~ProcessWatch() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
}

bool ProcessWatch::ended() const { return handle_ != nullptr && ::WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0; }

bool becomes_not_alive(std::uint32_t pid, std::chrono::milliseconds timeout) {
    constexpr DWORD PAUSE_MS = 50;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto rounds = timeout.count() / PAUSE_MS + 1;
    for (long long round = 0; round < rounds; ++round) {
        if (!platform::process_alive(pid)) return true;
        if (std::chrono::steady_clock::now() >= deadline) break;
        ::Sleep(PAUSE_MS);
    }
    return !platform::process_alive(pid);
}

WinsockUser::WinsockUser() {
    WSADATA data{};
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) ADD_FAILURE() << "WSAStartup failed";
}

WinsockUser::~WinsockUser() { ::WSACleanup(); }

TestSocket::TestSocket(TestSocket&& other) noexcept : socket_(std::exchange(other.socket_, INVALID_SOCKET)) {}

TestSocket& TestSocket::operator=(TestSocket&& other) noexcept {
    if (this != &other) {
        if (valid()) ::closesocket(socket_);
        socket_ = std::exchange(other.socket_, INVALID_SOCKET);
    }
    return *this;
}

TestSocket::~TestSocket() {
    if (valid()) ::closesocket(socket_);
}

std::optional<LoopbackListener> LoopbackListener::open(SocketAddress::Family family, int backlog) {
    const bool v4 = family == SocketAddress::Family::V4;
    TestSocket socket(::socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM, IPPROTO_TCP));
    if (!socket.valid()) return std::nullopt;
    sockaddr_storage storage{};
    int length = 0;
    if (v4) {
        auto* address = reinterpret_cast<sockaddr_in*>(&storage);
        address->sin_family = AF_INET;
        address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(sockaddr_in);
    } else {
        auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
        address->sin6_family = AF_INET6;
        address->sin6_addr = in6addr_loopback;
        length = sizeof(sockaddr_in6);
    }
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) return std::nullopt;
    if (::listen(socket.get(), backlog) != 0) return std::nullopt;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;

    SocketAddress result;
    result.family = family;
    if (v4) {
        const auto* address = reinterpret_cast<const sockaddr_in*>(&storage);
        std::memcpy(result.bytes.data(), &address->sin_addr, 4);
        result.port = ntohs(address->sin_port);
    } else {
        const auto* address = reinterpret_cast<const sockaddr_in6*>(&storage);
        std::memcpy(result.bytes.data(), &address->sin6_addr, 16);
        result.port = ntohs(address->sin6_port);
    }
    return LoopbackListener(std::move(socket), result);
}

SocketAddress LoopbackListener::address() const { return address_; }

std::optional<TestSocket> LoopbackListener::accept_one(std::chrono::milliseconds timeout) const {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket_.get(), &readable);
    timeval limit{static_cast<long>(timeout.count() / 1000), static_cast<long>((timeout.count() % 1000) * 1000)};
    if (::select(0, &readable, nullptr, nullptr, &limit) != 1) return std::nullopt;
    TestSocket accepted(::accept(socket_.get(), nullptr, nullptr));
    if (!accepted.valid()) return std::nullopt;
    return accepted;
}

std::optional<std::string> read_until_closed(const TestSocket& socket, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    std::string received;
    std::vector<char> buffer(4096);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(socket.get(), &readable);
        timeval limit{static_cast<long>(left.count() / 1000), static_cast<long>((left.count() % 1000) * 1000)};
        if (::select(0, &readable, nullptr, nullptr, &limit) != 1) return std::nullopt;
        const int got = ::recv(socket.get(), buffer.data(), static_cast<int>(buffer.size()), 0);
        if (got < 0) return std::nullopt;
        if (got == 0) return received;
        received.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

}  // namespace qor::test
