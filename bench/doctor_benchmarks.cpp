// qor doctor of a home of 1000 perches, one of which holds a spool of a million rows, run as
// the executable an operator runs, with standard output on /dev/null: the whole check and
// --quick (no PRAGMA quick_check), each in turns with its floor (bench/raw_doctor.cpp: the
// same spools opened, checked and counted straight through the SQLite C API). peak_kib and
// floor_peak_kib are the peak resident sets of one more run of each, outside the timing:
// doctor keeps no finding, so its peak must not grow with the home.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"
#include "child_process.h"
#include "common/spool_internal.h"
#include "raw_sqlite.h"
#include "sqlite/sqlite.h"

namespace qor::bench {
namespace {

namespace fs = std::filesystem;

constexpr int PERCHES = 1000;
constexpr int BIG_SPOOL_ROWS = 1'000'000;
constexpr int SMOKE_ROWS = 1000;

// perch's spool as the library makes it, with rows messages of 128 bytes of text that wait,
// and the marker that says so.
void fill_spool(const fs::path& perch, int rows) {
    StoreResult<SqliteConnection> db = open_spool_for_agent(perch);
    if (!db) throw std::runtime_error(db.error().describe());
    exec_or_throw(db.value().get(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                        std::to_string(rows) +
                                        ") INSERT INTO messages (from_id, body, created_at) "
                                        "SELECT 'sender-owl', substr(printf('message %d: %s', i, "
                                        "hex(randomblob(64))), 1, 128), 1767225600 + i FROM n");
    mark_has_messages(perch);
}

void fill_home(const BenchHome& home, int big_rows) {
    for (int i = 0; i < PERCHES; ++i) {
        std::string id = "owl-";
        id += std::to_string(10'000 + i);
        fill_spool(home.owlery() / id, i == PERCHES / 2 ? big_rows : 1);
    }
}


// range(0): 1 for --quick. A healthy home: doctor finds only infos and exits with 0.
void qor_doctor_paired(benchmark::State& state, int big_rows) {
    guarded(state, [&] {
        if (std::string_view(QOR_CLI_PATH).empty()) throw std::runtime_error("qor is not built (QOR_BUILD_CLI)");
        const bool quick = state.range(0) != 0;
        BenchHome home;
        fill_home(home, big_rows);
        std::vector<std::string> ours = {QOR_CLI_PATH, "doctor"};
        std::vector<std::string> floor = {QOR_RAW_DOCTOR_PATH, home.owlery().string()};
        if (quick) {
            ours.push_back("--quick");
            floor.push_back("--quick");
        }
        run_in_turns(
            state, [&] { return exit_failure(run_program(ours), "qor doctor"); },
            [&] { return exit_failure(run_program(floor), "the floor"); });
        state.counters["peak_kib"] = peak_kib_of(ours, home.path() / "peak");
        state.counters["floor_peak_kib"] = peak_kib_of(floor, home.path() / "peak");
    });
}

}  // namespace

void register_doctor_benchmarks(const BenchOptions& options) {
    // A few turns: one whole check of the million rows takes a good part of a second.
    benchmark::RegisterBenchmark("qor_doctor_paired", qor_doctor_paired,
                                 options.smoke ? SMOKE_ROWS : BIG_SPOOL_ROWS)
        ->ArgName("quick")
        ->Arg(0)
        ->Arg(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(options.smoke ? 1 : 10);
}

}  // namespace qor::bench
