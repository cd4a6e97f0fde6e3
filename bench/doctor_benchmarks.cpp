// qor doctor of a home of 1000 perches, one of which holds a spool of a million rows, run as
// the executable an operator runs, with standard output on /dev/null: the whole check and
// --quick (no PRAGMA quick_check), each in turns with its floor (bench/raw_doctor.cpp: the
// same spools opened, checked and counted straight through the SQLite C API). peak_kib and
// floor_peak_kib are the peak resident sets of one more run of each, outside the timing:
// doctor keeps no finding, so its peak must not grow with the home.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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

// Runs argv with standard output on /dev/null and standard error on err_fd (/dev/null too
// when -1): its exit status, -1 when it could not be run.
int run_program(const std::vector<std::string>& argv, int err_fd = -1) {
    const UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (null.get() < 0) return -1;
    const Result<pid_t, std::string> pid = start_program(argv, null.get(), err_fd >= 0 ? err_fd : null.get());
    if (!pid) return -1;
    return wait_for_program(pid.value());
}

// The peak resident set of argv in KiB, through qor_peak_rss_run, its standard error in file;
// 0 when it cannot be had. ok_status is the exit status the run must end with.
double peak_kib_of(const std::vector<std::string>& argv, const fs::path& file) {
    std::vector<std::string> measured = {QOR_PEAK_RSS_RUN_PATH};
    measured.insert(measured.end(), argv.begin(), argv.end());
    {
        const UniqueFd err(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (err.get() < 0 || run_program(measured, err.get()) != 0) return 0;
    }
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return peak_kib_in(text);
}

std::string failed_unless_zero(int status, const char* who) {
    return status == 0 ? std::string() : std::string(who) + " exited with " + std::to_string(status);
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
            state, [&] { return failed_unless_zero(run_program(ours), "qor doctor"); },
            [&] { return failed_unless_zero(run_program(floor), "the floor"); });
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
