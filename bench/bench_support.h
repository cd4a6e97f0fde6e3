// Scaffolding shared by the benchmarks: a private temporary home per benchmark (on the
// tests' temporary directory and environment guard) and a guard that turns a setup failure
// into a skipped benchmark.
// POSIX only, like everything under bench/.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <string>
#include <utility>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qor::bench {

// What the whole run was asked for on the command line.
struct BenchOptions {
    // One iteration per benchmark: proves that every benchmark still runs, measures nothing.
    bool smoke = false;
};

// The body every small message carries: 1 KiB of text.
std::string kib_body();

using test::ScopedEnv;
using test::TempDir;

// A private home: QOR_HOME points at a fresh directory while the object lives.
class BenchHome {
public:
    BenchHome() : env_("QOR_HOME", dir_.path().string()) {}
    const std::filesystem::path& path() const noexcept { return dir_.path(); }
    std::filesystem::path owlery() const { return dir_.path() / "owlery"; }

private:
    TempDir dir_{"qor-bench-"};
    ScopedEnv env_;
};

// Runs body(), which measures with state; an exception (a failed setup, a fatal error of the
// library) skips the benchmark with its message instead of ending the whole run.
template <class Body>
void guarded(benchmark::State& state, Body&& body) {
    try {
        body();
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

// Runs ours() and floor() once per iteration, each timed on its own and the one that goes
// first alternating, so that a slow spell of the machine or the disk weighs on both alike
// and neither always finds the caches warmed by the other. The iteration time is ours (use
// with UseManualTime); the counters floor_ns (the floor's time per operation) and ratio
// (ours over the floor's, over all iterations) go beside it. Each callable returns an empty
// text on success and what went wrong otherwise, which skips the benchmark.
// reset_ours() runs before each ours() and reset_floor() before each floor(), outside the
// timing.
template <class ResetOurs, class Ours, class ResetFloor, class Floor>
void run_in_turns_after(benchmark::State& state, ResetOurs&& reset_ours, Ours&& ours, ResetFloor&& reset_floor,
                        Floor&& floor) {
    using Seconds = std::chrono::duration<double>;
    Seconds ours_total{0};
    Seconds floor_total{0};
    bool ours_first = true;
    for (auto _ : state) {
        Seconds ours_took{0};
        Seconds floor_took{0};
        std::string failure;
        for (int turn = 0; turn < 2 && failure.empty(); ++turn) {
            const bool our_turn = (turn == 0) == ours_first;
            if (our_turn) reset_ours();
            else reset_floor();
            const auto start = std::chrono::steady_clock::now();
            failure = our_turn ? ours() : floor();
            (our_turn ? ours_took : floor_took) = std::chrono::steady_clock::now() - start;
        }
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            break;
        }
        ours_first = !ours_first;
        ours_total += ours_took;
        floor_total += floor_took;
        state.SetIterationTime(ours_took.count());
    }
    const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["floor_ns"] = floor_total.count() * 1e9 / n;
    state.counters["ratio"] = floor_total.count() > 0 ? ours_total.count() / floor_total.count() : 0.0;
}

// run_in_turns_after without resets.
template <class Ours, class Floor>
void run_in_turns(benchmark::State& state, Ours&& ours, Floor&& floor) {
    run_in_turns_after(
        state, [] {}, std::forward<Ours>(ours), [] {}, std::forward<Floor>(floor));
}

// Real time, microseconds, and a single iteration in a smoke run.
benchmark::internal::Benchmark* configure(benchmark::internal::Benchmark* benchmark, const BenchOptions& options);

void register_spool_benchmarks(const BenchOptions& options);
void register_doctor_benchmarks(const BenchOptions& options);
void register_agent_spool_benchmarks(const BenchOptions& options);
void register_spool_listing_benchmarks(const BenchOptions& options);
void register_delivery_benchmarks(const BenchOptions& options);
void register_listener_benchmarks(const BenchOptions& options);
void register_live_receipt_benchmarks(const BenchOptions& options);
void register_running_agent_benchmarks(const BenchOptions& options);
void register_settings_benchmarks(const BenchOptions& options);
void register_sync_prompt_benchmarks(const BenchOptions& options);
void register_cli_listing_benchmarks(const BenchOptions& options);
void register_mcp_benchmarks(const BenchOptions& options);
void register_owner_check_benchmarks(const BenchOptions& options);
void register_sender_steps_benchmarks(const BenchOptions& options);
void register_zmq_baseline_benchmarks(const BenchOptions& options);

}  // namespace qor::bench
