// deliver_message on its two routes: to the spool (no registry row) and live to a loopback
// listener, beside raw floors: the registry lookup and spool insert straight against SQLite,
// and the same frame written on a plain socket (apart, and in turns for a 200-byte message,
// with the registry lookup, and for 64 MiB).
#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <qor/delivery.h>
#include <qor/spool.h>

#include "bench_support.h"
#include "live_setup.h"
#include "platform/platform.h"
#include "raw_checks.h"
#include "raw_sqlite.h"

namespace qor::bench {
namespace {

constexpr std::string_view OWL = BENCH_OWL;
constexpr std::string_view SENDER = BENCH_SENDER;

std::filesystem::path spool_path(const BenchHome& home) {
    return home.owlery() / std::string(OWL) / std::string(SPOOL_FILE_NAME);
}

// One live delivery, until the listener has read the last byte: the transfer, not just the
// hand-over. An empty text on success, what went wrong otherwise.
std::string deliver_live_and_wait(LiveSetup& live, std::uint64_t& sent) {
    deliver_message(OWL, SENDER, live.body);
    return live.arrived(++sent) ? std::string() : "the live delivery did not reach the listener whole";
}

// The first delivery, outside the measurement (it finds the registry and wakes the listener);
// false, with the benchmark skipped, when it did not arrive whole.
bool first_delivery_arrives(benchmark::State& state, LiveSetup& live, std::uint64_t& sent) {
    if (const std::string failure = deliver_live_and_wait(live, sent); !failure.empty()) {
        state.SkipWithError(failure.c_str());
        return false;
    }
    return true;
}

void BM_deliver_message_spool(benchmark::State& state) {
    guarded(state, [&] {
        BenchHome home;
        const std::string body = kib_body();
        deliver_message(OWL, SENDER, body);  // creates the registry and the spool
        if (!std::filesystem::exists(spool_path(home))) {
            state.SkipWithError("deliver_message did not spool the message");
            return;
        }
        for (auto _ : state) deliver_message(OWL, SENDER, body);
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    });
}

void BM_raw_registry_lookup_spool_insert(benchmark::State& state) {
    guarded(state, [&] {
        BenchHome home;
        const std::string body = kib_body();
        const std::filesystem::path perch = home.owlery() / std::string(OWL);
        if (auto made = platform::create_directories(perch); !made)
            throw std::runtime_error("mkdir: " + made.error().message());
        const std::string registry = (home.owlery() / ".registry").string();
        const std::string db_path = spool_path(home).string();
        std::string address;
        // The same steps as the router's spool path: a lookup that finds no row, then the spool.
        const auto lookup_and_spool = [&] {
            const int rc = raw_registry_lookup(registry.c_str(), OWL, &address);
            return rc == SQLITE_OK && address.empty() ? raw_spool_enqueue(db_path.c_str(), SENDER, body) : rc;
        };
        if (int rc = lookup_and_spool(); rc != SQLITE_OK) {
            state.SkipWithError(sqlite3_errstr(rc));
            return;
        }
        for (auto _ : state) {
            if (int rc = lookup_and_spool(); rc != SQLITE_OK) {
                state.SkipWithError(sqlite3_errstr(rc));
                break;
            }
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    });
}

void BM_deliver_message_live(benchmark::State& state) {
    guarded(state, [&] {
        LiveSetup live(static_cast<std::size_t>(state.range(0)));
        std::uint64_t sent = 0;
        if (!first_delivery_arrives(state, live, sent)) return;
        for (auto _ : state) {
            if (const std::string failure = deliver_live_and_wait(live, sent); !failure.empty()) {
                state.SkipWithError(failure.c_str());
                break;
            }
        }
        if (std::filesystem::exists(live.spool_path())) state.SkipWithError("a live delivery fell back to the spool");
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * live.frame.size()));
    });
}

void BM_raw_send(benchmark::State& state) {
    guarded(state, [&] {
        LiveSetup live(static_cast<std::size_t>(state.range(0)));
        std::uint64_t sent = 0;
        for (auto _ : state) {
            const int error = raw_send(live.sink.port(), live.frame);
            if (error != 0 || !live.arrived(++sent)) {
                state.SkipWithError(error != 0 ? std::strerror(error) : "the raw send did not arrive whole");
                break;
            }
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * live.frame.size()));
    });
}

void BM_raw_registry_lookup_send(benchmark::State& state) {
    guarded(state, [&] {
        LiveSetup live(static_cast<std::size_t>(state.range(0)));
        const std::string registry = (live.home.owlery() / ".registry").string();
        std::string address;
        std::uint64_t sent = 0;
        for (auto _ : state) {
            const int rc = raw_registry_lookup(registry.c_str(), OWL, &address);
            if (rc != SQLITE_OK || address != live.sink.address_text()) {
                state.SkipWithError(rc != SQLITE_OK ? sqlite3_errstr(rc) : "the registry row is not there");
                break;
            }
            const int error = raw_send(live.sink.port(), live.frame);
            if (error != 0 || !live.arrived(++sent)) {
                state.SkipWithError(error != 0 ? std::strerror(error) : "the raw send did not arrive whole");
                break;
            }
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * live.frame.size()));
    });
}

// deliver_message and the raw send of the same frame in turns (run_in_turns), each until
// the listener has read the last byte.
void BM_deliver_message_live_paired(benchmark::State& state) {
    guarded(state, [&] {
        LiveSetup live(static_cast<std::size_t>(state.range(0)));
        std::uint64_t sent = 0;
        if (!first_delivery_arrives(state, live, sent)) return;
        run_in_turns(
            state, [&] { return deliver_live_and_wait(live, sent); },
            [&]() -> std::string {
                const int error = raw_send(live.sink.port(), live.frame);
                if (error != 0) return std::strerror(error);
                return live.arrived(++sent) ? std::string() : "the raw send did not arrive whole";
            });
        if (std::filesystem::exists(live.spool_path())) state.SkipWithError("a live delivery fell back to the spool");
        state.counters["frame_bytes"] = static_cast<double>(live.frame.size());
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * live.frame.size()));
    });
}

// A small live message, deliver_message and its floor in turns (run_in_turns), each until the
// listener has read the last byte. The floor is the raw registry sequence (open, the two
// pragmas, create, lookup, close), then connect, one write of the frame, close. With
// every_step it takes all of the live send's steps: the home's places checked (each must be
// this user's), the registry row with its pid and started, the look for a listener's mark (a
// plain listener has none), and the listening socket's owner asked of the system between the
// connect and the frame.
void live_small_in_turns(benchmark::State& state, bool every_step) {
    guarded(state, [&] {
        LiveSetup live(static_cast<std::size_t>(state.range(0)));
        const std::string registry = (live.home.owlery() / ".registry").string();
        const std::filesystem::path perch = live.home.owlery() / std::string(OWL);
        const std::vector<std::filesystem::path> places = {
            live.home.path(), live.home.path() / "settings.json", live.home.owlery(), live.home.owlery() / ".registry",
            perch,            perch / "spool.db",                 perch / ".listener"};
        const std::string mark = (perch / ".listener").string();
        std::uint64_t sent = 0;
        if (!first_delivery_arrives(state, live, sent)) return;
        std::string address;
        run_in_turns(
            state, [&] { return deliver_live_and_wait(live, sent); },
            [&]() -> std::string {
                if (every_step && !raw_places_ours(places)) return "a place of the home is not ours";
                std::int64_t pid = 0;
                std::string started;
                const int rc = every_step ? raw_registry_row(registry.c_str(), OWL, &address, &pid, &started)
                                          : raw_registry_lookup(registry.c_str(), OWL, &address);
                if (rc != SQLITE_OK) return sqlite3_errstr(rc);
                if (address != live.sink.address_text()) return "the registry row is not there";
                std::string mark_text;
                if (every_step) static_cast<void>(raw_read_small_file(mark.c_str(), &mark_text));
                const int error =
                    every_step ? raw_checked_send(live.sink.port(), live.frame) : raw_send(live.sink.port(), live.frame);
                if (error != 0) return std::strerror(error);
                return live.arrived(++sent) ? std::string() : "the raw send did not arrive whole";
            });
        if (std::filesystem::exists(live.spool_path())) state.SkipWithError("a live delivery fell back to the spool");
        state.counters["frame_bytes"] = static_cast<double>(live.frame.size());
        if (!every_step) state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * live.frame.size()));
    });
}

void BM_deliver_message_live_small_paired(benchmark::State& state) { live_small_in_turns(state, false); }
void BM_deliver_message_live_small_checked_paired(benchmark::State& state) { live_small_in_turns(state, true); }

}  // namespace

void register_delivery_benchmarks(const BenchOptions& options) {
    configure(benchmark::RegisterBenchmark("deliver_message_spool", BM_deliver_message_spool), options);
    configure(benchmark::RegisterBenchmark("raw_registry_lookup_spool_insert", BM_raw_registry_lookup_spool_insert),
              options);
    for (const std::int64_t size : {std::int64_t{1} << 10, std::int64_t{64} << 20}) {
        configure(benchmark::RegisterBenchmark("deliver_message_live", BM_deliver_message_live), options)->Arg(size);
        configure(benchmark::RegisterBenchmark("raw_send", BM_raw_send), options)->Arg(size);
        configure(benchmark::RegisterBenchmark("raw_registry_lookup_send", BM_raw_registry_lookup_send), options)
            ->Arg(size);
    }
    benchmark::RegisterBenchmark("deliver_message_live_small_paired", BM_deliver_message_live_small_paired)
        ->Arg(200)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(options.smoke ? 1 : 2000);
    benchmark::RegisterBenchmark("deliver_message_live_small_checked_paired",
                                 BM_deliver_message_live_small_checked_paired)
        ->Arg(200)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(options.smoke ? 1 : 2000);
    benchmark::RegisterBenchmark("deliver_message_live_paired", BM_deliver_message_live_paired)
        ->Arg(std::int64_t{64} << 20)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(options.smoke ? 1 : 30);
}

}  // namespace qor::bench
