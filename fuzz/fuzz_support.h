// Small helpers shared by the fuzz targets: a private home for the targets that touch the
// disk, and an invariant check that stops the run with a message libFuzzer records as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/platform.h"

namespace qor::fuzz {

// Stops the run (libFuzzer saves the input as a crash artifact) when an invariant fails.
inline void check(bool holds, const char* invariant) {
    if (holds) return;
    std::fprintf(stderr, "fuzz invariant violated: %s\n", invariant);
    std::abort();
}

// A fresh private directory with QOR_HOME pointing at it for the life of the process; removed
// with its content on a normal exit. One per fuzzing process: the targets keep it in a
// function-local static because libFuzzer's entry point takes no context.
class FuzzHome {
public:
    FuzzHome() {
        auto made = platform::make_private_temp_dir("qor-fuzz-");
        check(made.has_value(), "a private temporary home can be made");
        path_ = std::move(made).value();
        check(platform::set_env("QOR_HOME", path_.string()).has_value(), "QOR_HOME can be set");
    }
    FuzzHome(const FuzzHome&) = delete;
    FuzzHome& operator=(const FuzzHome&) = delete;
    ~FuzzHome() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string_view as_text(const unsigned char* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace qor::fuzz
