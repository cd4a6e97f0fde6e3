// qor spool list of a spool of a million rows, run as the real executable the way an operator
// runs it: a process started with its standard output on a pipe, read to the end. Measured:
// the time from the start to its first row arriving on the pipe (the iteration time), the
// time of the whole listing, and the process's peak resident set (ru_maxrss, reported by
// qor_peak_rss_run). In turns with the floor, qor_raw_spool_list: the same SELECT through the
// SQLite C API and the same output, byte for byte, written with stdio, measured the same way.
// Before the timed turns, one run of each is read whole and their outputs compared, so that
// the floor never does less than the command.
#include <fcntl.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "child_process.h"
#include "platform/platform.h"
#include "raw_sqlite.h"

namespace qor::bench {
namespace {

constexpr std::string_view LIST_OWL = "list-owl";
constexpr int LISTED_ROWS = 1000000;
constexpr int SMOKE_ROWS = 1000;

using Clock = std::chrono::steady_clock;

// What one run of a listing program gave.
struct ListingRun {
    double first_row_ns = 0;  // from before the start to the first row's line feed on the pipe
    double total_ns = 0;      // from before the start to the end of its output
    double peak_kib = 0;      // its peak resident set
    std::size_t lines = 0;
    std::uint64_t digest = 0;  // of every byte of the output, when asked for
    std::string failure;       // empty on success
};

// FNV-1a over bytes, continued from digest.
std::uint64_t digest_of(std::uint64_t digest, const char* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) digest = (digest ^ static_cast<unsigned char>(bytes[i])) * 0x100000001b3ULL;
    return digest;
}

// Runs argv (argv[0] a path) through qor_peak_rss_run with this process's environment, its
// standard output on a pipe that is read to the end and thrown away; the row_line-th line
// feed marks the first row. The peak comes back on standard error. With digest, the output's
// digest is taken too (slower: not for the timed turns).
ListingRun run_listing(const std::vector<std::string>& argv, std::size_t row_line, bool digest = false) {
    ListingRun run;
    run.digest = 0xcbf29ce484222325ULL;
    int out_ends[2];
    int err_ends[2];
    if (::pipe2(out_ends, O_CLOEXEC) != 0) return {0, 0, 0, 0, 0, std::string("pipe: ") + std::strerror(errno)};
    UniqueFd out_read(out_ends[0]);
    UniqueFd out_write(out_ends[1]);
    if (::pipe2(err_ends, O_CLOEXEC) != 0) return {0, 0, 0, 0, 0, std::string("pipe: ") + std::strerror(errno)};
    UniqueFd err_read(err_ends[0]);
    UniqueFd err_write(err_ends[1]);
    std::vector<std::string> measured{QOR_PEAK_RSS_RUN_PATH};
    measured.insert(measured.end(), argv.begin(), argv.end());

    const auto start = Clock::now();
    const Result<pid_t, std::string> pid = start_program(measured, out_write.get(), err_write.get());
    if (!pid) return {0, 0, 0, 0, 0, pid.error()};
    // The child has its own copies; the reads below end when it closes them.
    ignore_result(out_write.close(), "Linux frees the descriptor even when close reports an error");
    ignore_result(err_write.close(), "Linux frees the descriptor even when close reports an error");
    std::array<char, 65536> buffer;
    for (;;) {
        const ssize_t got = ::read(out_read.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (digest) run.digest = digest_of(run.digest, buffer.data(), static_cast<std::size_t>(got));
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[static_cast<std::size_t>(i)] != '\n') continue;
            if (++run.lines == row_line)
                run.first_row_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        }
    }
    run.total_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    std::string errors;
    for (;;) {
        const ssize_t got = ::read(err_read.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        errors.append(buffer.data(), static_cast<std::size_t>(got));
    }
    const int status = wait_for_program(pid.value());
    run.peak_kib = peak_kib_in(errors);
    if (status != 0 || run.peak_kib <= 0) run.failure = argv[0] + " failed: " + errors;
    return run;
}

// A spool of rows rows in the perch of LIST_OWL, as enqueues leave it: bodies of 128 bytes
// of text, so that the human form cuts each one.
std::filesystem::path listed_spool(const BenchHome& home, int rows) {
    const std::filesystem::path perch = home.owlery() / std::string(LIST_OWL);
    if (auto made = platform::create_directories(perch); !made)
        throw std::runtime_error("mkdir: " + made.error().message());
    RawConnection db;
    if (int rc = raw_spool_open((perch / "spool.db").string().c_str(), &db); rc != SQLITE_OK)
        throw std::runtime_error(std::string("raw spool: ") + sqlite3_errstr(rc));
    exec_or_throw(db.get(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                std::to_string(rows) +
                                ") INSERT INTO messages (from_id, body, created_at) "
                                "SELECT 'vantil-sync-prompt', substr(printf('message %d: %s', i, "
                                "hex(randomblob(64))), 1, 128), 1767225600 + i FROM n");
    return perch;
}

// Ours (the qor executable, human form or --json) in turns with the floor.
void BM_spool_list(benchmark::State& state, bool json, int rows) {
    guarded(state, [&] {
        if (std::string_view(QOR_CLI_PATH).empty()) {
            state.SkipWithError("the qor command line is not built");
            return;
        }
        BenchHome home;
        const std::filesystem::path perch = listed_spool(home, rows);
        std::vector<std::string> ours{QOR_CLI_PATH, "spool", "list", std::string(LIST_OWL)};
        if (json) ours.push_back("--json");
        std::vector<std::string> floor{QOR_RAW_SPOOL_LIST_PATH, perch.string()};
        if (json) floor.push_back("--json");
        // The human form: "perch", the header, then the rows. JSON: "[", then ten lines an
        // element ("{", eight members, "}").
        const std::size_t row_line = json ? 11 : 3;
        const std::size_t lines = json ? 10 * static_cast<std::size_t>(rows) + 2 : rows + 2;
        const ListingRun ours_whole = run_listing(ours, row_line, true);
        const ListingRun floor_whole = run_listing(floor, row_line, true);
        std::string differ = !ours_whole.failure.empty() ? ours_whole.failure : floor_whole.failure;
        if (differ.empty() && (ours_whole.lines != lines || ours_whole.digest != floor_whole.digest))
            differ = "the floor's output is not the command's";
        if (!differ.empty()) {
            state.SkipWithError(differ.c_str());
            return;
        }
        ListingRun sum_ours;
        ListingRun sum_floor;
        bool ours_first = true;
        for (auto _ : state) {
            ListingRun ours_run;
            ListingRun floor_run;
            for (int turn = 0; turn < 2; ++turn) {
                if ((turn == 0) == ours_first) ours_run = run_listing(ours, row_line);
                else floor_run = run_listing(floor, row_line);
            }
            ours_first = !ours_first;
            std::string failure = !ours_run.failure.empty() ? ours_run.failure : floor_run.failure;
            if (failure.empty() && (ours_run.lines != lines || floor_run.lines != lines))
                failure = "a listing printed " + std::to_string(ours_run.lines) + " and " +
                          std::to_string(floor_run.lines) + " lines";
            if (!failure.empty()) {
                state.SkipWithError(failure.c_str());
                return;
            }
            state.SetIterationTime(ours_run.first_row_ns / 1e9);
            for (auto [sum, run] : {std::pair{&sum_ours, &ours_run}, std::pair{&sum_floor, &floor_run}}) {
                sum->first_row_ns += run->first_row_ns;
                sum->total_ns += run->total_ns;
                sum->peak_kib = std::max(sum->peak_kib, run->peak_kib);
            }
        }
        const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
        state.counters["floor_ns"] = sum_floor.first_row_ns / n;
        state.counters["ratio"] = sum_floor.first_row_ns > 0 ? sum_ours.first_row_ns / sum_floor.first_row_ns : 0;
        state.counters["total_ns"] = sum_ours.total_ns / n;
        state.counters["floor_total_ns"] = sum_floor.total_ns / n;
        state.counters["peak_kib"] = sum_ours.peak_kib;
        state.counters["floor_peak_kib"] = sum_floor.peak_kib;
        state.counters["rows"] = rows;
    });
}

}  // namespace

void register_spool_listing_benchmarks(const BenchOptions& options) {
    const int rows = options.smoke ? SMOKE_ROWS : LISTED_ROWS;
    for (const bool json : {false, true}) {
        benchmark::RegisterBenchmark(json ? "spool_list_1m_json" : "spool_list_1m",
                                     [json, rows](benchmark::State& state) { BM_spool_list(state, json, rows); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(options.smoke ? 1 : 2);
    }
}

}  // namespace qor::bench
