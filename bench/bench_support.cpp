#include "bench_support.h"

#include <stdexcept>
#include <system_error>

#include "platform/platform.h"

namespace qor::bench {

std::string kib_body() {
    // Printable text with line breaks, like a real message, rather than one repeated byte.
    std::string body;
    body.reserve(1024);
    for (int line = 0; body.size() < 1024; ++line) {
        body += "line ";
        body += std::to_string(line);
        body += ": the quick brown fox jumps over the lazy dog.\n";
    }
    body.resize(1024);
    return body;
}

TempDir::TempDir(std::string_view prefix) {
    auto made = platform::make_private_temp_dir(prefix);
    if (!made) throw std::runtime_error("cannot create a temporary directory: " + made.error().message());
    path_ = std::move(made).value();
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(const char* name, std::string_view value) : name_(name) {
    if (auto old = platform::get_env(name)) saved_ = std::move(old->text);
    if (auto error = platform::set_env(name, value)) {
        throw std::runtime_error(std::string("cannot set ") + name + ": " + error.message());
    }
}

ScopedEnv::~ScopedEnv() {
    // A failed restore cannot be reported from here; the next benchmark sets its own value.
    if (saved_) {
        (void)platform::set_env(name_, *saved_);
    } else {
        (void)platform::unset_env(name_);
    }
}

benchmark::internal::Benchmark* configure(benchmark::internal::Benchmark* benchmark, const BenchOptions& options) {
    benchmark->UseRealTime()->Unit(benchmark::kMicrosecond);
    if (options.smoke) benchmark->Iterations(1);
    return benchmark;
}

}  // namespace qor::bench
