// A private temporary directory for one test or benchmark, removed with its content when it
// goes. Used by the tests and the benchmarks alike, so it needs no test framework.
#pragma once

#include <filesystem>
#include <string_view>

namespace qor::test {

// A fresh directory under the system's temporary directory that only the current user can
// use; its name starts with prefix. Throws std::runtime_error, with the cause, when it cannot
// be made (in a test, that fails the test).
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "qor-test-");
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // Removes the directory and everything in it, read-only directories included.
    ~TempDir();
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace qor::test
