// The agent's side of the spool. spool_take of 1000 waiting rows, in turns with the same SQL
// written straight against the C API. spool_pending on a spool of a million rows of which ten
// wait, in turns with spool_pending on a spool of ten rows: the waiting ones are found through
// the index of waiting rows, so a spool's past costs nothing. The queue: spool_lease and then
// spool_ack of 1000 rows (the at-least-once road), and spool_depth of a million waiting rows,
// each in turns with the same statements written against the C API.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <qor/spool.h>

#include "bench_support.h"
#include "platform/platform.h"
#include "raw_agent_sqlite.h"
#include "raw_sqlite.h"

namespace qor::bench {
namespace {

constexpr std::string_view TAKE_OWL = "bench-owl";
constexpr std::string_view FLOOR_OWL = "bench-raw";  // as long as the library's, for equal paths
constexpr int TAKE_ROWS = 1000;

constexpr std::string_view BIG_OWL = "big-owl";
constexpr std::string_view SMALL_OWL = "few-owl";
constexpr int BIG_ROWS = 1000000;
constexpr int WAITING_ROWS = 10;

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The perch of owl in the home, with a spool of rows rows in the sending side's table, bodies
// of body_bytes bytes, the first delivered of them delivered already; the agent side's index
// is made as its first write makes it. Returns the database path.
std::string prepared_spool(const BenchHome& home, std::string_view owl, int rows, int delivered, int body_bytes) {
    const std::filesystem::path perch = home.owlery() / std::string(owl);
    if (auto made = platform::create_directories(perch); !made)
        throw std::runtime_error("mkdir: " + made.error().message());
    const std::string db_path = (perch / "spool.db").string();
    RawConnection db;
    if (int rc = raw_spool_open(db_path.c_str(), &db); rc != SQLITE_OK)
        throw std::runtime_error(std::string("raw spool: ") + sqlite3_errstr(rc));
    exec_or_throw(db.get(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                std::to_string(rows) +
                                ") INSERT INTO messages (from_id, body, created_at, delivered) "
                                "SELECT 'vantil-sync-prompt', printf('%." +
                                std::to_string(body_bytes) + "c', 'x'), " + std::to_string(now_seconds()) +
                                ", i <= " + std::to_string(delivered) + " FROM n");
    db.reset();
    const std::array<std::int64_t, 1> none{0};
    if (auto written = spool_ack(owl, none); !written)
        throw std::runtime_error("spool_ack: " + written.error().describe());
    return db_path;
}

// Every row of the spool waiting again, with its marker, as before a take; not timed.
void make_all_wait(const std::string& db_path, const std::filesystem::path& marker) {
    RawConnection db;
    if (int rc = raw_spool_open(db_path.c_str(), &db); rc != SQLITE_OK)
        throw std::runtime_error(std::string("raw spool: ") + sqlite3_errstr(rc));
    exec_or_throw(db.get(), "UPDATE messages SET delivered = 0");
    db.reset();
    std::ofstream(marker, std::ios::binary | std::ios::trunc).flush();
}

void BM_spool_take_paired(benchmark::State& state) {
    guarded(state, [&] {
        BenchHome home;
        const std::string ours_path = prepared_spool(home, TAKE_OWL, TAKE_ROWS, 0, 1024);
        const std::string floor_path = prepared_spool(home, FLOOR_OWL, TAKE_ROWS, 0, 1024);
        const std::filesystem::path ours_marker = home.owlery() / std::string(TAKE_OWL) / ".has-messages";
        const std::string floor_marker = (home.owlery() / std::string(FLOOR_OWL) / ".has-messages").string();
        std::vector<SpoolMessage> raw_taken;
        run_in_turns_after(
            state, [&] { make_all_wait(ours_path, ours_marker); },
            [&]() -> std::string {
                auto taken = spool_take(TAKE_OWL, TAKE_ROWS);
                if (!taken) return "spool_take: " + taken.error().describe();
                return taken.value().size() == TAKE_ROWS ? std::string() : "spool_take took too few";
            },
            [&] { make_all_wait(floor_path, floor_marker); },
            [&]() -> std::string {
                const int rc = raw_spool_take(floor_path.c_str(), floor_marker.c_str(), TAKE_ROWS, now_seconds(),
                                              &raw_taken);
                if (rc != SQLITE_OK) return sqlite3_errstr(rc);
                return raw_taken.size() == TAKE_ROWS ? std::string() : "the floor took too few";
            });
        state.SetItemsProcessed(state.iterations() * TAKE_ROWS);
    });
}

// Every row waiting again, no lease, no attempt, with its marker; not timed.
void make_all_wait_unleased(const std::string& db_path, const std::filesystem::path& marker) {
    RawConnection db;
    if (int rc = raw_spool_open(db_path.c_str(), &db); rc != SQLITE_OK)
        throw std::runtime_error(std::string("raw spool: ") + sqlite3_errstr(rc));
    exec_or_throw(db.get(), "UPDATE messages SET delivered = 0, lease_until = 0, attempts = 0");
    db.reset();
    std::ofstream(marker, std::ios::binary | std::ios::trunc).flush();
}

std::string ids_json(const std::vector<std::int64_t>& ids) {
    // Appended in steps, clear of g++ 12's false -Wrestrict at -O3.
    std::string text = "[";
    for (const std::int64_t id : ids) {
        if (text.size() > 1) text += ',';
        text += std::to_string(id);
    }
    text += ']';
    return text;
}

void BM_spool_lease_ack_paired(benchmark::State& state) {
    guarded(state, [&] {
        BenchHome home;
        const std::string ours_path = prepared_spool(home, TAKE_OWL, TAKE_ROWS, 0, 1024);
        const std::string floor_path = prepared_spool(home, FLOOR_OWL, TAKE_ROWS, 0, 1024);
        const std::filesystem::path ours_marker = home.owlery() / std::string(TAKE_OWL) / ".has-messages";
        const std::string floor_marker = (home.owlery() / std::string(FLOOR_OWL) / ".has-messages").string();
        std::vector<QueuedMessage> raw_leased;
        run_in_turns_after(
            state, [&] { make_all_wait_unleased(ours_path, ours_marker); },
            [&]() -> std::string {
                auto leased = spool_lease(TAKE_OWL, TAKE_ROWS, std::chrono::seconds(60));
                if (!leased) return "spool_lease: " + leased.error().describe();
                std::vector<std::int64_t> ids;
                ids.reserve(leased.value().size());
                for (const QueuedMessage& message : leased.value()) ids.push_back(message.message.id);
                auto acked = spool_ack(TAKE_OWL, ids);
                if (!acked) return "spool_ack: " + acked.error().describe();
                return acked.value() == TAKE_ROWS ? std::string() : "spool_ack acked too few";
            },
            [&] { make_all_wait_unleased(floor_path, floor_marker); },
            [&]() -> std::string {
                const std::int64_t now = now_seconds();
                int rc = raw_spool_lease(floor_path.c_str(), floor_marker.c_str(), TAKE_ROWS, now, 60,
                                         DEFAULT_MAX_ATTEMPTS, &raw_leased);
                if (rc != SQLITE_OK) return sqlite3_errstr(rc);
                std::vector<std::int64_t> ids;
                ids.reserve(raw_leased.size());
                for (const QueuedMessage& message : raw_leased) ids.push_back(message.message.id);
                std::int64_t changed = 0;
                rc = raw_spool_ack(floor_path.c_str(), floor_marker.c_str(), ids_json(ids), now, &changed);
                if (rc != SQLITE_OK) return sqlite3_errstr(rc);
                return changed == TAKE_ROWS ? std::string() : "the floor acked too few";
            });
        state.SetItemsProcessed(state.iterations() * TAKE_ROWS);
    });
}

void BM_spool_depth_1m_paired(benchmark::State& state) {
    guarded(state, [&] {
        BenchHome home;
        const std::string ours_path = prepared_spool(home, BIG_OWL, BIG_ROWS, 0, 16);
        const std::string floor_path = prepared_spool(home, FLOOR_OWL, BIG_ROWS, 0, 16);
        const SpoolDepth expected{static_cast<std::uint64_t>(BIG_ROWS), 0, 0, 0};
        run_in_turns(
            state,
            [&]() -> std::string {
                auto depth = spool_depth(BIG_OWL);
                if (!depth) return "spool_depth: " + depth.error().describe();
                return depth.value() == expected ? std::string() : "spool_depth counted wrong";
            },
            [&]() -> std::string {
                SpoolDepth depth;
                const int rc = raw_spool_depth(floor_path.c_str(), now_seconds(), &depth);
                if (rc != SQLITE_OK) return sqlite3_errstr(rc);
                return depth == expected ? std::string() : "the floor counted wrong";
            });
    });
}

// Ours is the big spool, the "floor" the small one: the ratio is what a million rows of past
// add to finding the ten that wait.
void BM_spool_pending_1m_vs_10(benchmark::State& state) {
    guarded(state, [&] {
        BenchHome home;
        prepared_spool(home, BIG_OWL, BIG_ROWS, BIG_ROWS - WAITING_ROWS, 16);
        prepared_spool(home, SMALL_OWL, WAITING_ROWS, 0, 16);
        const auto pending = [](std::string_view owl) -> std::string {
            auto rows = spool_pending(owl, 100);
            if (!rows) return "spool_pending: " + rows.error().describe();
            return rows.value().size() == WAITING_ROWS ? std::string() : "spool_pending found the wrong rows";
        };
        run_in_turns(
            state, [&] { return pending(BIG_OWL); }, [&] { return pending(SMALL_OWL); });
    });
}

}  // namespace

void register_agent_spool_benchmarks(const BenchOptions& options) {
    benchmark::RegisterBenchmark("spool_take_paired", BM_spool_take_paired)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(options.smoke ? 1 : 200);
    benchmark::RegisterBenchmark("spool_pending_1m_vs_10", BM_spool_pending_1m_vs_10)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(options.smoke ? 1 : 2000);
    benchmark::RegisterBenchmark("spool_lease_ack_paired", BM_spool_lease_ack_paired)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(options.smoke ? 1 : 200);
    benchmark::RegisterBenchmark("spool_depth_1m_paired", BM_spool_depth_1m_paired)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(options.smoke ? 1 : 20);
}

}  // namespace qor::bench
