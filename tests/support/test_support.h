// Helpers for tests: a private temporary directory per test (temp_dir.h), scoped environment
// changes (scoped_env.h), a temporary home, small fake programs on PATH and whole-file reads
// and writes. Every helper undoes what it did when it goes out of scope.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qor::test {

// A temporary home: QOR_HOME points at a fresh directory while the object lives.
class TempHome {
public:
    TempHome() : env_("QOR_HOME", dir_.path().string()) {}
    const std::filesystem::path& path() const noexcept { return dir_.path(); }

private:
    TempDir dir_;
    ScopedEnv env_;
};

// PATH holds only a fresh directory while the object lives; put fake programs into it with
// add_script. Tools the scripts use must be called with absolute paths (/bin/sleep, ...).
class FakePath {
public:
    FakePath() : env_("PATH", dir_.path().string()) {}
    // Writes an executable shell script named name whose body follows "#!/bin/sh".
    void add_script(std::string_view name, std::string_view body) const;
    const std::filesystem::path& dir() const noexcept { return dir_.path(); }

private:
    TempDir dir_;
    ScopedEnv env_;
};

// Changes the process's current directory while the object lives; the only way to exercise
// relative paths. Tests that use it must not run beside others in the same process.
class ScopedCurrentDir {
public:
    explicit ScopedCurrentDir(const std::filesystem::path& dir);
    ScopedCurrentDir(const ScopedCurrentDir&) = delete;
    ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;
    ~ScopedCurrentDir();

private:
    std::filesystem::path saved_;
};

// The directory of the running test executable, where the helper programs are built.
std::filesystem::path executable_dir();

// The child program of the tests, qor_test_helper (see support/test_helper.cpp).
std::filesystem::path helper_program();

// True when the tests run under Wine rather than on Windows itself; always false on POSIX.
bool running_under_wine();

// The pid of a process that has ended and been reaped, and that the system no longer knows.
std::uint32_t dead_pid();

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace qor::test
