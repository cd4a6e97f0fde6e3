// spool_enqueue to an existing spool, beside the same SQLite work written straight against
// the C API: with the whole open sequence per message (alone, and in turns with ours), and
// on a connection kept open.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

#include "bench_support.h"
#include "common/spool.h"
#include "platform/platform.h"
#include "raw_sqlite.h"

namespace qor::bench {
namespace {

constexpr std::string_view OWL = "bench-owl";
constexpr std::string_view SENDER = "vantil-sync-prompt";

void BM_spool_enqueue(benchmark::State& state) {
    guarded(state, [](benchmark::State& state) {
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
    if (auto error = platform::create_directories(perch)) throw std::runtime_error("mkdir: " + error.message());
    const std::string db_path = (perch / "spool.db").string();
    if (int rc = raw_spool_enqueue(db_path.c_str(), SENDER, body); rc != SQLITE_OK) {
        throw std::runtime_error(std::string("raw spool: ") + sqlite3_errstr(rc));
    }
    return db_path;
}

// spool_enqueue and the raw sequence in turns, each timed on its own, so that a slow spell
// of the disk weighs on both alike. The reported time is ours; the floor's time per
// operation and the ratio are counters.
void BM_spool_enqueue_paired(benchmark::State& state) {
    guarded(state, [](benchmark::State& state) {
        BenchHome home;
        const std::string body = kib_body();
        // Two perches with names of the same length: the library's and the floor's.
        if (auto created = spool_enqueue(OWL, SENDER, body); !created) {
            state.SkipWithError(("spool_enqueue: " + created.error().describe()).c_str());
            return;
        }
        const std::string floor_path = prepared_spool(home, "bench-raw", body);
        std::chrono::duration<double> ours{0};
        std::chrono::duration<double> floor{0};
        bool ours_first = true;
        for (auto _ : state) {
            StoreResult<> queued;
            int rc = SQLITE_OK;
            std::chrono::duration<double> ours_took{0};
            std::chrono::duration<double> floor_took{0};
            // Who goes first alternates, so that neither always finds the caches warmed by the
            // other.
            for (int turn = 0; turn < 2; ++turn) {
                const auto start = std::chrono::steady_clock::now();
                if ((turn == 0) == ours_first) {
                    queued = spool_enqueue(OWL, SENDER, body);
                    ours_took = std::chrono::steady_clock::now() - start;
                } else {
                    rc = raw_spool_enqueue(floor_path.c_str(), SENDER, body);
                    floor_took = std::chrono::steady_clock::now() - start;
                }
            }
            ours_first = !ours_first;
            if (!queued || rc != SQLITE_OK) {
                state.SkipWithError(!queued ? ("spool_enqueue: " + queued.error().describe()).c_str() : sqlite3_errstr(rc));
                break;
            }
            ours += ours_took;
            floor += floor_took;
            state.SetIterationTime(ours_took.count());
        }
        const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
        state.counters["floor_ns"] = floor.count() * 1e9 / n;
        state.counters["ratio"] = floor.count() > 0 ? ours.count() / floor.count() : 0.0;
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    });
}

void BM_raw_open_sequence_insert(benchmark::State& state) {
    guarded(state, [](benchmark::State& state) {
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
    guarded(state, [](benchmark::State& state) {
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
    configure(benchmark::RegisterBenchmark("raw_open_sequence_insert", BM_raw_open_sequence_insert), options);
    configure(benchmark::RegisterBenchmark("raw_insert_kept_open", BM_raw_insert_kept_open), options);
}

}  // namespace qor::bench
