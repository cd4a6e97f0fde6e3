// render_sync_prompt with a gh that answers at once: the time each call spends above the
// probe's fixed wait. The offer is due on every call (state unset), so each call also
// delivers the envelope to the spool and saves the settings. Beside it the probe alone.
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>

#include <qor/sync_prompt.h>

#include "bench_support.h"
#include "platform/platform.h"
#include "sync_prompt/gh_probe.h"

namespace qor::bench {
namespace {

// A directory holding a gh that exits with 0 at once, put first on PATH while it lives.
class FastGhOnPath {
public:
    FastGhOnPath() : env_("PATH", path_value(dir_)) {}

private:
    static std::string path_value(const TempDir& dir) {
        const std::filesystem::path gh = dir.path() / "gh";
        {
            std::ofstream script(gh, std::ios::binary);
            script << "#!/bin/sh\nexit 0\n";
            if (!script.flush()) throw std::runtime_error("cannot write the fake gh");
        }
        std::filesystem::permissions(gh, std::filesystem::perms::owner_all);
        const auto old = platform::get_env("PATH");
        return dir.path().string() + (old ? ":" + old->text : std::string());
    }

    TempDir dir_{"qor-bench-gh-"};
    ScopedEnv env_;
};

void BM_render_sync_prompt_above_grace(benchmark::State& state) {
    guarded(state, [&] {
        BenchHome home;
        FastGhOnPath gh;
        // One call first, so that the measured calls find the settings file, the registry and
        // the spool in place, as every call but an agent's very first does.
        if (render_sync_prompt("render-owl") != SyncPromptOutcome::Delivered) {
            state.SkipWithError("render_sync_prompt did not deliver: the fake gh was not found");
            return;
        }
        double total_seconds = 0;
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            const SyncPromptOutcome outcome = render_sync_prompt("render-owl");
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            if (outcome != SyncPromptOutcome::Delivered) {
                state.SkipWithError("render_sync_prompt did not deliver: the fake gh was not found");
                break;
            }
            total_seconds += took.count();
            state.SetIterationTime(took.count() - std::chrono::duration<double>(GH_PROBE_GRACE_PERIOD).count());
        }
        state.counters["total_ms"] = benchmark::Counter(total_seconds * 1000.0, benchmark::Counter::kAvgIterations);
    });
}

// The probe alone: what starting and reaping the fake gh costs above the wait.
void BM_gh_available_above_grace(benchmark::State& state) {
    guarded(state, [&] {
        FastGhOnPath gh;
        (void)gh_available();  // the first start of the script is not what repeats
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            const bool present = gh_available();
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            if (!present) {
                state.SkipWithError("gh_available did not find the fake gh");
                break;
            }
            state.SetIterationTime(took.count() - std::chrono::duration<double>(GH_PROBE_GRACE_PERIOD).count());
        }
    });
}

}  // namespace

void register_sync_prompt_benchmarks(const BenchOptions& options) {
    auto* benchmark = benchmark::RegisterBenchmark("render_sync_prompt_above_grace", BM_render_sync_prompt_above_grace);
    // Manual time: the measured call minus the fixed wait. Each call waits 500 ms, so a fixed
    // count keeps the run short.
    benchmark->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(options.smoke ? 1 : 6);
    benchmark::RegisterBenchmark("gh_available_above_grace", BM_gh_available_above_grace)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(options.smoke ? 1 : 3);
}

}  // namespace qor::bench
