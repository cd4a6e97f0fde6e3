// What a running agent's kept stores, its watch on the marker and its batched reads buy:
// - inbox_wake: an inbox waiting in next() while another thread enqueues one row at a random
//   moment; the time from the enqueue's return to next()'s (p50, p99, max);
// - inbox_idle_cpu: the CPU the process spends while an inbox waits with nothing to do, and
//   how often its threads wake (wakes_per_s);
// - inbox_drain_1000: 1000 rows waiting when the inbox opens, handed out by next() and acked
//   at the end in one call (Arg 0) or one ack per row (Arg 1);
// - agent_commit_paired: a row committed on the agent's kept connection, in turns with
//   spool_enqueue to a spool nobody holds open (the enqueue of a sender with no agent running);
// - senders_beside_agent: 16 threads enqueueing to one agent, with its inbox running or not
//   (Arg 1 or 0): each enqueue's p50 and p99, and the -wal's size at the end.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <qor/agent_listener.h>
#include <qor/spool.h>

#include "bench_support.h"
#include "live_setup.h"
#include "common/owlery_places.h"
#include "common/spool_connection.h"
#include "common/spool_internal.h"

namespace qor::bench {
namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

constexpr std::string_view OWL = "bench-owl";
constexpr std::string_view OTHER_OWL = "bench-raw";  // as long as OWL, for equal paths
constexpr std::string_view SENDER = "bench-sender";

ListenerOptions quick_close() {
    ListenerOptions options;
    options.close_grace = std::chrono::seconds(2);
    return options;
}

Inbox open_inbox() {
    ListenerResult<Inbox> inbox = Inbox::open(OWL, quick_close());
    if (!inbox) throw std::runtime_error("cannot open the inbox: " + inbox.error().describe());
    return std::move(inbox).value();
}

// The value at fraction q (0..1) of sorted values.
double quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

void report_quantiles(benchmark::State& state, const std::string& prefix, const std::vector<double>& micros) {
    state.counters[prefix + "p50_us"] = quantile(micros, 0.5);
    state.counters[prefix + "p99_us"] = quantile(micros, 0.99);
    state.counters[prefix + "max_us"] = quantile(micros, 1.0);
}

void BM_inbox_wake(benchmark::State& state) {
    guarded(state, [&] {
        BenchHome home;
        Inbox inbox = open_inbox();
        if (auto first = inbox.next(std::chrono::milliseconds(0)); !first)
            throw std::runtime_error(first.error().describe());
        std::mt19937 random(27);
        std::vector<double> latencies;
        for (auto _ : state) {
            const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(1000, 20000)(random));
            std::atomic<Clock::rep> committed{0};
            std::string failure;
            std::thread writer([&] {
                std::this_thread::sleep_for(delay);
                if (StoreResult<> queued = spool_enqueue(OWL, SENDER, "wake"); !queued) failure = queued.error().describe();
                committed.store(Clock::now().time_since_epoch().count());
            });
            ListenerResult<std::optional<InboxMessage>> message = inbox.next(std::chrono::seconds(5));
            const auto returned = Clock::now();
            writer.join();
            if (!failure.empty() || !message || !message.value() || !message.value()->spool_id) {
                state.SkipWithError(failure.empty() ? "the row did not come within 5 s" : failure.c_str());
                return;
            }
            const Clock::time_point at{Clock::duration(committed.load())};
            // The inbox may take the row before the enqueue has returned: that is no wait at all.
            const double waited = std::max(0.0, Micros(returned - at).count());
            latencies.push_back(waited);
            state.SetIterationTime(waited / 1e6);
            const std::int64_t id = *message.value()->spool_id;
            if (auto acked = inbox.ack(std::span<const std::int64_t>(&id, 1)); !acked)
                throw std::runtime_error(acked.error().describe());
        }
        report_quantiles(state, "", latencies);
    });
}

// The time every thread of this process has run, from the scheduler's own account in
// /proc/self/task/*/schedstat (nanoseconds): getrusage's ticks are too coarse for the few
// microseconds an idle inbox spends.
double process_cpu_seconds() {
    std::uint64_t total = 0;
    std::error_code failed;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", failed)) {
        std::ifstream stat(task.path() / "schedstat");
        std::uint64_t ran = 0;
        if (stat >> ran) total += ran;
    }
    if (failed || total == 0) {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const auto seconds = [](const timeval& t) {
            return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
        };
        return seconds(usage.ru_utime) + seconds(usage.ru_stime);
    }
    return static_cast<double>(total) / 1e9;
}

// How many times every thread of this process has gone to sleep in the system so far (the
// scheduler's voluntary switches): an idle inbox's wake-ups.
double process_sleeps() {
    double total = 0;
    std::error_code failed;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", failed)) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            constexpr std::string_view KEY = "voluntary_ctxt_switches:";
            if (line.rfind(KEY, 0) == 0) total += std::stod(line.substr(KEY.size()));
        }
    }
    return total;
}

void BM_inbox_idle_cpu(benchmark::State& state, std::chrono::seconds idle) {
    guarded(state, [&] {
        BenchHome home;
        Inbox inbox = open_inbox();
        if (auto first = inbox.next(std::chrono::milliseconds(0)); !first)
            throw std::runtime_error(first.error().describe());
        for (auto _ : state) {
            const double sleeps_before = process_sleeps();
            const double cpu_before = process_cpu_seconds();
            const auto start = Clock::now();
            ListenerResult<std::optional<InboxMessage>> nothing = inbox.next(idle);
            const double wall = std::chrono::duration<double>(Clock::now() - start).count();
            const double cpu = process_cpu_seconds() - cpu_before;
            const double sleeps = process_sleeps() - sleeps_before;
            if (!nothing || nothing.value()) {
                state.SkipWithError("the idle inbox handed something out");
                return;
            }
            state.counters["idle_cpu_percent"] = 100.0 * cpu / wall;
            state.counters["cpu_us_per_s"] = 1e6 * cpu / wall;
            state.counters["wakes_per_s"] = sleeps / wall;
        }
    });
}

constexpr int DRAIN_ROWS = 1000;

void BM_inbox_drain_1000(benchmark::State& state) {
    const bool ack_each = state.range(0) != 0;
    guarded(state, [&] {
        BenchHome home;
        for (auto _ : state) {
            state.PauseTiming();
            {
                // The rows are written by a connection of the bench's own, as senders would.
                StoreResult<SqliteConnection> db = open_spool(home.owlery() / std::string(OWL));
                if (!db) throw std::runtime_error(db.error().describe());
                if (auto begun = sqlite_exec(db.value().get(), "BEGIN"); !begun) throw std::runtime_error("begin");
                for (int i = 0; i < DRAIN_ROWS; ++i) {
                    if (auto row = spool_insert_on(db.value().get(), home.owlery() / std::string(OWL), SENDER,
                                                   "row " + std::to_string(i));
                        !row)
                        throw std::runtime_error(row.error().describe());
                }
                if (auto done = sqlite_exec(db.value().get(), "COMMIT"); !done) throw std::runtime_error("commit");
            }
            Inbox inbox = open_inbox();
            state.ResumeTiming();
            const auto start = Clock::now();
            std::vector<std::int64_t> ids;
            ids.reserve(DRAIN_ROWS);
            while (ids.size() < static_cast<std::size_t>(DRAIN_ROWS)) {
                ListenerResult<std::optional<InboxMessage>> message = inbox.next(std::chrono::seconds(5));
                if (!message || !message.value() || !message.value()->spool_id) {
                    state.SkipWithError("a waiting row did not come");
                    return;
                }
                ids.push_back(*message.value()->spool_id);
                if (ack_each) {
                    if (auto acked = inbox.ack(std::span<const std::int64_t>(&ids.back(), 1)); !acked)
                        throw std::runtime_error(acked.error().describe());
                }
            }
            if (!ack_each) {
                if (auto acked = inbox.ack(ids); !acked || acked.value() != ids.size())
                    throw std::runtime_error("the acks did not all land");
            }
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
            state.PauseTiming();
            if (auto closed = inbox.close(); !closed) throw std::runtime_error(closed.error().describe());
            if (auto purged = spool_purge(OWL); !purged) throw std::runtime_error(purged.error().describe());
            state.ResumeTiming();
        }
        state.counters["rows"] = DRAIN_ROWS;
    });
}

void BM_agent_commit_paired(benchmark::State& state) {
    guarded(state, [&] {
        BenchHome home;
        const Home resolved = Home::resolve();
        Result<Perch, StoreError> perch = perch_or_refusal(resolved, OWL);
        if (!perch) throw std::runtime_error(perch.error().describe());
        KeptSpool kept(resolved, perch.value());
        if (auto held = kept.hold(true); !held) throw std::runtime_error(held.error().describe());
        const std::string body = body_of_size(200);
        // The other spool exists too, and nobody holds it open.
        if (auto made = spool_enqueue(OTHER_OWL, SENDER, body); !made) throw std::runtime_error(made.error().describe());
        run_in_turns(
            state,
            [&]() -> std::string {
                StoreResult<std::int64_t> row = kept.insert(SENDER, body);
                return row ? std::string() : row.error().describe();
            },
            [&]() -> std::string {
                StoreResult<> queued = spool_enqueue(OTHER_OWL, SENDER, body);
                return queued ? std::string() : queued.error().describe();
            });
    });
}

constexpr int WRITERS = 16;
constexpr int PER_WRITER = 100;

void BM_senders_beside_agent(benchmark::State& state) {
    const bool running = state.range(0) != 0;
    guarded(state, [&] {
        BenchHome home;
        std::optional<Inbox> inbox;
        if (running) inbox.emplace(open_inbox());
        const std::string body = body_of_size(200);
        std::vector<double> latencies;
        std::mutex latencies_mutex;
        std::atomic<int> failures{0};
        for (auto _ : state) {
            std::latch go(WRITERS + 1);
            std::vector<std::jthread> writers;
            for (int w = 0; w < WRITERS; ++w) {
                writers.emplace_back([&] {
                    std::vector<double> mine;
                    go.arrive_and_wait();
                    for (int n = 0; n < PER_WRITER; ++n) {
                        const auto start = Clock::now();
                        if (!spool_enqueue(OWL, SENDER, body)) ++failures;
                        mine.push_back(Micros(Clock::now() - start).count());
                    }
                    const std::lock_guard lock(latencies_mutex);
                    latencies.insert(latencies.end(), mine.begin(), mine.end());
                });
            }
            const auto start = Clock::now();
            go.arrive_and_wait();
            writers.clear();
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count() /
                                   (WRITERS * PER_WRITER));
        }
        const std::filesystem::path wal = home.owlery() / std::string(OWL) / "spool.db-wal";
        std::error_code ignored;
        const auto wal_bytes = std::filesystem::file_size(wal, ignored);
        state.counters["wal_bytes"] = ignored ? 0.0 : static_cast<double>(wal_bytes);
        state.counters["failed"] = failures.load();
        report_quantiles(state, "", latencies);
    });
}

}  // namespace

void register_running_agent_benchmarks(const BenchOptions& options) {
    benchmark::RegisterBenchmark("inbox_wake", BM_inbox_wake)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(options.smoke ? 1 : 300);
    benchmark::RegisterBenchmark("inbox_idle_cpu", BM_inbox_idle_cpu,
                                 std::chrono::seconds(options.smoke ? 1 : 10))
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark("inbox_drain_1000", BM_inbox_drain_1000)
        ->Arg(0)
        ->Arg(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(options.smoke ? 1 : 5);
    benchmark::RegisterBenchmark("agent_commit_paired", BM_agent_commit_paired)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(options.smoke ? 1 : 1000);
    benchmark::RegisterBenchmark("senders_beside_agent", BM_senders_beside_agent)
        ->Arg(0)
        ->Arg(1)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(options.smoke ? 1 : 3);
}

}  // namespace qor::bench
