#include "bench_support.h"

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

benchmark::internal::Benchmark* configure(benchmark::internal::Benchmark* benchmark, const BenchOptions& options) {
    benchmark->UseRealTime()->Unit(benchmark::kMicrosecond);
    if (options.smoke) benchmark->Iterations(1);
    return benchmark;
}

}  // namespace qor::bench
