// qor agents on a large registry and qor prune of many dead rows, each beside its floor
// (bench/raw_listing.cpp). Both sides run as the programs they are, a process each with
// standard output on /dev/null: the command as an operator runs it, start-up, argument parsing
// and the writes of every line included; the peak memory of each is its own process's.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"
#include "child_process.h"
#include "common/registry_internal.h"
#include "raw_sqlite.h"

namespace qor::bench {
namespace {

namespace fs = std::filesystem;

void check(int code, sqlite3* db, const char* what) {
    if (code != SQLITE_OK && code != SQLITE_DONE)
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// Pids that no process can have: above Linux's largest pid_max (2^22), within pid_t.
constexpr std::int64_t ENDED_PID_BASE = 5'000'000;

// A registry of rows agents as their registrations leave it: each on a loopback address of
// its own, except every thousandth, which shares its neighbour's; every other pid this
// process's (alive), the rest of no process. With all_ended, every pid is of no process.
void fill_registry(const fs::path& owlery, std::size_t rows, bool all_ended) {
    fs::create_directories(owlery);
    if (!open_registry(owlery)) throw std::runtime_error("cannot create the registry");
    sqlite3* db = nullptr;
    const std::string path = (owlery / ".registry").string();
    check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db, "open");
    std::unique_ptr<sqlite3, RawCloser> owner(db);
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)", -1, &insert,
                             nullptr),
          db, "prepare");
    const std::int64_t own = ::getpid();
    for (std::size_t i = 0; i < rows; ++i) {
        const std::size_t slot = i % 1000 == 999 ? i - 1 : i;
        const std::string id = "owl-" + std::to_string(1'000'000 + i);
        const std::string address = "127." + std::to_string((slot >> 16) & 0xff) + "." +
                                    std::to_string((slot >> 8) & 0xff) + "." + std::to_string(slot & 0xff) + ":41234";
        const std::int64_t pid = !all_ended && i % 2 == 0 ? own : ENDED_PID_BASE + static_cast<std::int64_t>(i);
        sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, address.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 3, pid);
        sqlite3_bind_text(insert, 4, "2026-01-31T09:15:00Z", -1, SQLITE_STATIC);
        check(sqlite3_step(insert), db, "insert");
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
}

// qor agents on n rows in turns with the floor; peak_kib and floor_peak_kib are the peak
// resident sets of one more run of each, outside the timing.
void qor_agents_paired(benchmark::State& state) {
    guarded(state, [&] {
        if (std::string_view(QOR_CLI_PATH).empty()) throw std::runtime_error("qor is not built (QOR_BUILD_CLI)");
        BenchHome home;
        fill_registry(home.owlery(), static_cast<std::size_t>(state.range(0)), false);
        const std::string registry = (home.owlery() / ".registry").string();
        const std::vector<std::string> ours = {QOR_CLI_PATH, "agents"};
        const std::vector<std::string> floor = {QOR_BENCH_FLOOR_PATH, "agents", registry};
        run_in_turns(
            state, [&] { return exit_failure(run_program(ours), "qor agents"); },
            [&] { return exit_failure(run_program(floor), "the floor"); });
        state.counters["peak_kib"] = peak_kib_of(ours, home.path() / "peak");
        state.counters["floor_peak_kib"] = peak_kib_of(floor, home.path() / "peak");
    });
}

// qor prune of n rows of ended processes, in turns with the floor; each run starts from a copy
// of the same registry, made outside the timing.
void qor_prune_paired(benchmark::State& state) {
    guarded(state, [&] {
        if (std::string_view(QOR_CLI_PATH).empty()) throw std::runtime_error("qor is not built (QOR_BUILD_CLI)");
        BenchHome home;
        const fs::path kept = home.path() / "kept";
        fill_registry(kept, static_cast<std::size_t>(state.range(0)), true);
        const fs::path registry = home.owlery() / ".registry";
        const auto reset = [&] {
            fs::create_directories(home.owlery());
            fs::copy_file(kept / ".registry", registry, fs::copy_options::overwrite_existing);
        };
        run_in_turns_after(
            state, reset,
            [&] {
                return exit_failure(run_program({QOR_CLI_PATH, "prune"}), "qor prune");
            },
            reset,
            [&] {
                return exit_failure(run_program({QOR_BENCH_FLOOR_PATH, "prune", registry.string()}), "the floor");
            });
    });
}

}  // namespace

void register_cli_listing_benchmarks(const BenchOptions& options) {
    // A few turns each: one turn of 100k rows takes a good part of a second on both sides.
    benchmark::RegisterBenchmark("qor_agents_paired", qor_agents_paired)
        ->Arg(10'000)
        ->Arg(100'000)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(options.smoke ? 1 : 10);
    benchmark::RegisterBenchmark("qor_prune_paired", qor_prune_paired)
        ->Arg(50'000)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(options.smoke ? 1 : 10);
}

}  // namespace qor::bench
