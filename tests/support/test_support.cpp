/*
 * Backs the test helpers with the filesystem library, the platform layer and, on Windows, the
 * system API. The preprocessor picks one of two sets of executable_dir, helper_program and
 * running_under_wine; dead_pid builds on whichever set is compiled, since it spawns the program
 * found beside the test executable. Several helpers report trouble as a non-fatal test failure and
 * still return, so a caller may go on with an empty path or pid 0.
 */
#ifdef _WIN32
#include "platform/native.h"
#endif

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/platform.h"

namespace qor::test {

void FakePath::add_script(std::string_view name, std::string_view body) const {
    const auto path = dir_.path() / std::string(name);
    write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
    // Runs after the write because the file must exist; the default mode replaces the permissions,
    // leaving 0700, without which the script could not be executed.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// The old directory is saved before the change. If the change throws, no destructor runs, and none
// is needed.
ScopedCurrentDir::ScopedCurrentDir(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
}

ScopedCurrentDir::~ScopedCurrentDir() {
    // The error_code overload keeps a failed restore from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::current_path(saved_, ignored);
}

#ifdef _WIN32
std::filesystem::path executable_dir() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (int round = 0; round < 6; ++round) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) break;
        // A truncated name returns the full buffer size, so only a smaller length is a complete
        // path. Six rounds grow the buffer from 260 to 8320 characters.
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer).parent_path();
        }
        buffer.resize(buffer.size() * 2);
    }
    ADD_FAILURE() << "cannot tell where the test executable lies";
    return {};
}

std::filesystem::path helper_program() { return executable_dir() / "qor_test_helper.exe"; }

bool running_under_wine() {
    // Wine's ntdll exports this extra function. The module handle is borrowed, so nothing is
    // released.
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
#else
std::filesystem::path executable_dir() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) ADD_FAILURE() << "cannot tell where the test executable lies: " << error.message();
    return self.parent_path();
}

std::filesystem::path helper_program() { return executable_dir() / "qor_test_helper"; }

bool running_under_wine() { return false; }
#endif

// Wine keeps the process object of an ended child for a moment after its last handle is
// closed, so the pid may answer as alive briefly.
std::uint32_t dead_pid() {
    std::uint32_t pid = 0;
    {
        // The inner scope destroys the child object before the polling below, so that it no longer
        // holds the ended process.
        auto child = platform::ChildProcess::spawn(helper_program().string(), {"exit", "0"},
                                                   platform::StdinMode::NullDevice);
        if (!child) {
            ADD_FAILURE() << "cannot start " << helper_program() << ": " << child.error().message();
            return 0;
        }
        pid = child.value().pid();
        auto status = child.value().wait();
        EXPECT_TRUE(status) << "cannot reap the child";
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (platform::process_alive(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(platform::process_alive(pid)) << "the ended child " << pid << " still counts as alive";
    return pid;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    // A missing or empty file gives an empty string, with no test failure.
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

}  // namespace qor::test
