// spool_enqueue to an existing spool, beside the same SQLite work written straight against
// the C API: with the whole open sequence per message (alone, and in turns with ours), and
// on a connection kept open.
#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <qor/spool.h>

#include "bench_support.h"
#include "platform/platform.h"
#include "raw_checks.h"
#include "raw_sqlite.h"

namespace qor::bench {
namespace {

constexpr std::string_view OWL = "bench-owl";
constexpr std::string_view SENDER = "vantil-sync-prompt";

void BM_spool_enqueue(benchmark::State& state) {
    guarded(state, [&] {
        BenchHome home;
        const std::string body = kib_body();
        // The first enqueue creates the spool; the measured ones find it there.
        if (auto created = spool_enqueue(OWL, SENDER, body); !created) {
            state.SkipWithError(("spool_enqueue: " + created.error().describe()).c_str());
            return;
        }
        for (auto _ : state) {
            if (auto queued = spool_enqueue(OWL, SENDER, body); !queued) {
                state.SkipWithError(("spool_enqueue: " + queued.error().describe()).c_str());
                break;
            }
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    });
}

// The same perch layout as the library's, so that the paths are as long as its paths.
std::string prepared_spool(const BenchHome& home, std::string_view owl_id, std::string_view body) {
    const std::filesystem::path perch = home.owlery() / std::string(owl_id);
    if (auto made = platform::create_directories(perch); !made)
        throw std::runtime_error("mkdir: " + made.error().message());
    const std::string db_path = (perch / "spool.db").string();
    if (int rc = raw_spool_enqueue(db_path.c_str(), SENDER, body); rc != SQLITE_OK) {
        throw std::runtime_error(std::string("raw spool: ") + sqlite3_errstr(rc));
    }
    return db_path;
}

// spool_enqueue and its floor in turns (run_in_turns): the reported time is ours, the floor's
// time and the ratio are counters. The floor is the store's raw sequence; with every_step it
// also checks the home's places (each must be this user's, as the library checks them: the
// home, its settings, the owlery, the registry, the perch, its spool and its listener's mark)
// and writes the marker, every step of an enqueue.
void enqueue_in_turns(benchmark::State& state, bool every_step) {
    guarded(state, [&] {
        BenchHome home;
        const std::string body = kib_body();
        // Two perches with names of the same length: the library's and the floor's.
        if (auto created = spool_enqueue(OWL, SENDER, body); !created) {
            state.SkipWithError(("spool_enqueue: " + created.error().describe()).c_str());
            return;
        }
        const std::string floor_path = prepared_spool(home, "bench-raw", body);
        const std::filesystem::path perch = home.owlery() / "bench-raw";
        const std::vector<std::filesystem::path> places = {
            home.path(), home.path() / "settings.json", home.owlery(), home.owlery() / ".registry",
            perch,       perch / "spool.db",            perch / ".listener"};
        const std::string marker = (perch / ".has-messages").string();
        run_in_turns(
            state,
            [&]() -> std::string {
                auto queued = spool_enqueue(OWL, SENDER, body);
                return queued ? std::string() : "spool_enqueue: " + queued.error().describe();
            },
            [&]() -> std::string {
                if (every_step && !raw_places_ours(places)) return "a place of the home is not ours";
                const int rc = raw_spool_enqueue(floor_path.c_str(), SENDER, body);
                if (rc != SQLITE_OK) return sqlite3_errstr(rc);
                if (every_step && !raw_touch(marker.c_str())) return "the marker cannot be written";
                return {};
            });
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    });
}

void BM_spool_enqueue_paired(benchmark::State& state) { enqueue_in_turns(state, false); }
void BM_spool_enqueue_checked_paired(benchmark::State& state) { enqueue_in_turns(state, true); }

void BM_raw_open_sequence_insert(benchmark::State& state) {
    guarded(state, [&] {
        BenchHome home;
        const std::string body = kib_body();
        const std::string db_path = prepared_spool(home, OWL, body);
        for (auto _ : state) {
            if (int rc = raw_spool_enqueue(db_path.c_str(), SENDER, body); rc != SQLITE_OK) {
                state.SkipWithError(sqlite3_errstr(rc));
                break;
            }
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    });
}

void BM_raw_insert_kept_open(benchmark::State& state) {
    guarded(state, [&] {
        BenchHome home;
        const std::string body = kib_body();
        const std::string db_path = prepared_spool(home, OWL, body);
        RawConnection db;
        if (int rc = raw_spool_open(db_path.c_str(), &db); rc != SQLITE_OK) {
            state.SkipWithError(sqlite3_errstr(rc));
            return;
        }
        for (auto _ : state) {
            if (int rc = raw_spool_insert(db.get(), SENDER, body); rc != SQLITE_OK) {
                state.SkipWithError(sqlite3_errstr(rc));
                break;
            }
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    });
}

}  // namespace

void register_spool_benchmarks(const BenchOptions& options) {
    configure(benchmark::RegisterBenchmark("spool_enqueue", BM_spool_enqueue), options);
    benchmark::RegisterBenchmark("spool_enqueue_paired", BM_spool_enqueue_paired)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(options.smoke ? 1 : 400);
    benchmark::RegisterBenchmark("spool_enqueue_checked_paired", BM_spool_enqueue_checked_paired)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(options.smoke ? 1 : 400);
    configure(benchmark::RegisterBenchmark("raw_open_sequence_insert", BM_raw_open_sequence_insert), options);
    configure(benchmark::RegisterBenchmark("raw_insert_kept_open", BM_raw_insert_kept_open), options);
}

}  // namespace qor::bench
