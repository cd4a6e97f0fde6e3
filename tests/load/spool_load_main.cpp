// qor_spool_load: the spool's load proof as a tool, for figures taken before and after a
// change with the same code (see support/spool_load.h).
//
//   qor_spool_load --dir DIR [--messages M] [--runs R] [--saturate] N...
//
// For each writer count N it runs the proof R times (default 1), each on a fresh spool in a
// directory of its own under DIR (which must exist; put it on the disk under test, not a
// tmpfs), and prints one line per run and, for R > 1, the median throughput. With --saturate,
// stress-ng keeps every CPU busy meanwhile. Exit 0 when every run ran (refused enqueues are
// figures, not errors), 1 when a run could not be made or the output went nowhere, 2 for
// misuse.
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/cpu_saturation.h"
#include "support/spool_load.h"

namespace {

namespace fs = std::filesystem;

constexpr int USAGE = 2;

std::optional<int> number(std::string_view text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1) return std::nullopt;
    return value;
}

int usage() {
    std::fputs("usage: qor_spool_load --dir DIR [--messages M] [--runs R] [--saturate] WRITERS...\n", stderr);
    return USAGE;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path dir;
    int messages = 12800;
    int runs = 1;
    bool saturate = false;
    std::vector<int> writer_counts;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--saturate") {
            saturate = true;
        } else if ((arg == "--dir" || arg == "--messages" || arg == "--runs") && i + 1 < argc) {
            const std::string_view value = argv[++i];
            if (arg == "--dir") {
                dir = fs::path(value);
                continue;
            }
            const std::optional<int> parsed = number(value);
            if (!parsed) return usage();
            (arg == "--messages" ? messages : runs) = *parsed;
        } else if (const std::optional<int> writers = number(arg)) {
            writer_counts.push_back(*writers);
        } else {
            return usage();
        }
    }
    if (dir.empty() || writer_counts.empty()) return usage();

    // A reader that goes away (`| head`) would otherwise end this process by SIGPIPE and leave
    // stress-ng running until its time limit; a failed write ends the runs instead, and
    // stress-ng with them.
    ::signal(SIGPIPE, SIG_IGN);
    std::optional<qor::test::CpuSaturation> saturation;
    const int cpus = qor::test::usable_cpus();
    if (saturate) {
        auto started = qor::test::CpuSaturation::start(cpus, std::chrono::hours(2));
        if (!started) {
            std::fprintf(stderr, "qor_spool_load: %s\n", started.error().c_str());
            return 1;
        }
        saturation.emplace(std::move(started).value());
    }
    std::printf("nproc %d, %s, %d enqueues per run\n", cpus, saturate ? "stress-ng --cpu nproc" : "no added load",
                messages);
    int run_number = 0;
    for (const int writers : writer_counts) {
        std::vector<double> rates;
        for (int run = 0; run < runs; ++run) {
            const fs::path work = dir / ("run-" + std::to_string(writers) + "-" + std::to_string(run_number++));
            std::error_code error;
            fs::remove_all(work, error);
            fs::create_directories(work, error);
            const auto outcome = qor::test::run_spool_load(QOR_TEST_HELPER_PATH, work, {writers, messages});
            fs::remove_all(work, error);
            if (!outcome) {
                std::fprintf(stderr, "qor_spool_load: %d writers: %s\n", writers, outcome.error().c_str());
                return 1;
            }
            const auto& o = outcome.value();
            rates.push_back(o.enqueues_per_second());
            std::printf("writers %4d  failures %5d  rows %6lld  seconds %8.3f  enqueues/s %8.1f\n", writers, o.failures,
                        static_cast<long long>(o.rows), std::chrono::duration<double>(o.elapsed).count(),
                        o.enqueues_per_second());
            if (o.failures > 0) std::printf("  first refusals:\n%s", o.first_errors.c_str());
            if (std::fflush(stdout) != 0) return 1;
        }
        if (runs > 1) {
            std::sort(rates.begin(), rates.end());
            const double median = rates.size() % 2 == 1 ? rates[rates.size() / 2]
                                                        : (rates[rates.size() / 2 - 1] + rates[rates.size() / 2]) / 2;
            std::printf("writers %4d  median of %d: enqueues/s %8.1f\n", writers, runs, median);
        }
    }
    return 0;
}
