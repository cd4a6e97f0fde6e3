// The live road end to end, each beside its floor: a qor sender (deliver_message_reporting) to
// a running Inbox in this process, which reads on its own thread, commits each frame to the
// agent's spool and only then answers with a receipt; the same sender to a plain
// AgentListener, which gives no receipt; and sixteen senders at once to one Inbox. The floors
// do the same steps straight against the socket API and the SQLite C API (raw_receipt.h,
// raw_send.h, raw_sqlite.h).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <qor/agent_listener.h>
#include <qor/delivery.h>

#include "bench_support.h"
#include "delivery/socket_address.h"
#include "live_setup.h"
#include "platform/platform.h"
#include "raw_checks.h"
#include "raw_receipt.h"
#include "raw_send.h"
#include "raw_sqlite.h"
#include "time_wait.h"

namespace qor::bench {
namespace {

constexpr std::string_view OWL = BENCH_OWL;
constexpr std::string_view SENDER = BENCH_SENDER;

using Seconds = std::chrono::duration<double>;
using Step = std::function<std::string()>;  // empty on success, what went wrong otherwise

// The shortest close grace an inbox or listener takes, so that each run ends soon.
ListenerOptions quick_close() {
    ListenerOptions options;
    options.close_grace = std::chrono::seconds(2);
    return options;
}

// A spool database of the floor's own in the home, in a directory of its name.
std::filesystem::path floor_database(const BenchHome& home, const std::string& name) {
    const std::filesystem::path dir = home.path() / name;
    if (auto made = platform::create_directories(dir); !made)
        throw std::runtime_error("mkdir: " + made.error().message());
    return dir / "spool.db";
}

std::string describe(const DeliveryReport& report) {
    std::string text = "route " + std::string(to_string(report.route)) + ", reason " +
                       std::string(to_string(report.reason));
    if (!report.detail.empty()) text += ": " + report.detail;
    return text;
}

// One delivery by the qor sender, which must go live and come back with the receipt given.
std::string deliver_live(std::string_view body, DeliveryReport::Receipt receipt) {
    Result<DeliveryReport, DeliveryFailure> delivered = deliver_message_reporting(OWL, SENDER, body);
    if (!delivered) return delivered.error().describe();
    const DeliveryReport& report = delivered.value();
    if (report.route != DeliveryRoute::Live || report.receipt != receipt)
        return "the delivery did not go live as expected: " + describe(report);
    return {};
}

// The places a qor sender checks before a live send (each must be this user's): the home, its
// settings, the owlery, the registry, the perch, its spool and its listener's mark.
std::vector<std::filesystem::path> places_checked(const BenchHome& home) {
    const std::filesystem::path perch = home.owlery() / std::string(OWL);
    return {home.path(), home.path() / "settings.json", home.owlery(), home.owlery() / ".registry",
            perch,       perch / "spool.db",            perch / ".listener"};
}

// The floor of the sender's steps before its connect, as a qor sender takes them: the places
// checked, the registry row with its pid and started, the listener's mark read. Empty on
// success, else what went wrong.
std::string raw_steps_before_connect(const std::vector<std::filesystem::path>& places, const std::string& registry,
                                     const std::string& mark, const std::string& expected_address) {
    if (!raw_places_ours(places)) return "a place of the home is not ours";
    std::string address;
    std::int64_t pid = 0;
    std::string started;
    if (const int rc = raw_registry_row(registry.c_str(), OWL, &address, &pid, &started); rc != SQLITE_OK)
        return sqlite3_errstr(rc);
    if (address != expected_address) return "the registry row is not there";
    std::string mark_text;
    if (!raw_read_small_file(mark.c_str(), &mark_text)) return "the listener's mark cannot be read";
    return {};
}

// One frame by the floor's sender to a floor receiver, with its receipt.
std::string raw_deliver_awaiting_receipt(const RawReceiptReceiver& receiver, const FrameParts& frame) {
    const int error = raw_send_awaiting_receipt(receiver.port(), frame, receipt_size(OWL));
    if (error == 0) return {};
    const std::string why = receiver.failure();
    return why.empty() ? std::string(std::strerror(error)) : why;
}

// run_in_turns for more than two: each iteration runs every step once, timed on its own, the one that
// goes first turning round from iteration to iteration. The iteration time is the first
// step's (ours); the others' times per operation and ours over theirs become counters.
template <std::size_t N>
std::array<Seconds, N> run_in_rotation(benchmark::State& state, const std::array<Step, N>& steps) {
    std::array<Seconds, N> totals{};
    std::size_t first = 0;
    for (auto _ : state) {
        std::array<Seconds, N> took{};
        std::string failure;
        for (std::size_t turn = 0; turn < steps.size() && failure.empty(); ++turn) {
            const std::size_t which = (first + turn) % steps.size();
            const auto start = std::chrono::steady_clock::now();
            failure = steps[which]();
            took[which] = std::chrono::steady_clock::now() - start;
        }
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            break;
        }
        first = (first + 1) % steps.size();
        for (std::size_t i = 0; i < steps.size(); ++i) totals[i] += took[i];
        state.SetIterationTime(took[0].count());
    }
    return totals;
}

double per_operation_ns(Seconds total, const benchmark::State& state) {
    return total.count() * 1e9 / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

double ratio_of(Seconds ours, Seconds floor) { return floor.count() > 0 ? ours.count() / floor.count() : 0.0; }

// A small message to a running Inbox, until the sender holds its receipt, beside the floor:
// connect, one write of the frame, the receiver's thread inserts the row (the store's open
// sequence, insert, close) and writes the receipt, the sender reads it and closes. A second
// floor keeps its database connection open (kept_open_floor_ns, kept_open_ratio), a third
// reads the registry row first, as the qor sender does (the raw registry sequence:
// lookup_floor_ns, lookup_ratio), and a fourth does both (lookup_kept_open_floor_ns,
// lookup_kept_open_ratio): the floor of what a running inbox does, which keeps its spool and the
// registry open. A fifth takes every step of the qor road raw (checked_floor_ns,
// checked_ratio): the home's places checked, the row with its registration, the mark, the
// listener's owner asked between the connect and the frame, and on the receiving side the
// owner of each connection's peer, beside the kept-open spool.
void BM_live_receipt_small_paired(benchmark::State& state) {
    guarded(state, [&] {
        BenchHome home;
        const std::string body = body_of_size(static_cast<std::size_t>(state.range(0)));
        const FrameParts frame = frame_parts(SENDER, body);
        ListenerResult<Inbox> inbox = Inbox::open(OWL, quick_close());
        if (!inbox) throw std::runtime_error("cannot open the inbox: " + inbox.error().describe());
        const RawReceiptReceiver floor(floor_database(home, "floor"), std::string(OWL),
                                       RawReceiptReceiver::Store::OpenPerMessage);
        const RawReceiptReceiver kept_open(floor_database(home, "floor-kept-open"), std::string(OWL),
                                           RawReceiptReceiver::Store::KeptOpen);
        const RawReceiptReceiver checked(floor_database(home, "floor-checked"), std::string(OWL),
                                         RawReceiptReceiver::Store::KeptOpen, RawReceiptReceiver::Peers::Checked);
        const std::vector<std::filesystem::path> places = places_checked(home);
        const std::string mark = (home.owlery() / std::string(OWL) / ".listener").string();
        const std::string registry = (home.owlery() / ".registry").string();
        const std::string inbox_address = inbox.value().address();
        std::string address;
        const auto inbox_port = parse_live_address(inbox_address);
        if (!inbox_port) throw std::runtime_error("the inbox's address is unparsable");
        const std::array<Step, 7> steps = {
            [&] { return deliver_live(body, DeliveryReport::Receipt::Received); },
            [&] { return raw_deliver_awaiting_receipt(floor, frame); },
            [&] { return raw_deliver_awaiting_receipt(kept_open, frame); },
            [&]() -> std::string {
                const int rc = raw_registry_lookup(registry.c_str(), OWL, &address);
                if (rc != SQLITE_OK) return sqlite3_errstr(rc);
                if (address != inbox_address) return "the registry row is not there";
                return raw_deliver_awaiting_receipt(floor, frame);
            },
            [&]() -> std::string {
                const int rc = raw_registry_lookup(registry.c_str(), OWL, &address);
                if (rc != SQLITE_OK) return sqlite3_errstr(rc);
                if (address != inbox_address) return "the registry row is not there";
                return raw_deliver_awaiting_receipt(kept_open, frame);
            },
            [&]() -> std::string {
                if (std::string failure = raw_steps_before_connect(places, registry, mark, inbox_address);
                    !failure.empty())
                    return failure;
                const int error = raw_checked_send_awaiting_receipt(checked.port(), frame, receipt_size(OWL));
                if (error == 0) return {};
                const std::string why = checked.failure();
                return why.empty() ? std::string(std::strerror(error)) : why;
            },
            [&]() -> std::string {
                if (std::string failure = raw_steps_before_connect(places, registry, mark, inbox_address);
                    !failure.empty())
                    return failure;
                const int error =
                    raw_checked_send_awaiting_receipt(inbox_port.value().port, frame, receipt_size(OWL));
                return error == 0 ? std::string() : std::string(std::strerror(error));
            },
        };
        // Once each outside the measurement: the registry, the spools and the threads warm.
        for (const Step& step : steps) {
            if (const std::string failure = step(); !failure.empty()) {
                state.SkipWithError(failure.c_str());
                return;
            }
        }
        const std::array<Seconds, 7> totals = run_in_rotation(state, steps);
        state.counters["floor_ns"] = per_operation_ns(totals[1], state);
        state.counters["ratio"] = ratio_of(totals[0], totals[1]);
        state.counters["kept_open_floor_ns"] = per_operation_ns(totals[2], state);
        state.counters["kept_open_ratio"] = ratio_of(totals[0], totals[2]);
        state.counters["lookup_floor_ns"] = per_operation_ns(totals[3], state);
        state.counters["lookup_ratio"] = ratio_of(totals[0], totals[3]);
        state.counters["lookup_kept_open_floor_ns"] = per_operation_ns(totals[4], state);
        state.counters["lookup_kept_open_ratio"] = ratio_of(totals[0], totals[4]);
        state.counters["checked_floor_ns"] = per_operation_ns(totals[5], state);
        state.counters["checked_ratio"] = ratio_of(totals[0], totals[5]);
        // The floor's sender to the inbox: what the inbox's side costs over the floor's receiver.
        state.counters["raw_sender_to_inbox_ns"] = per_operation_ns(totals[6], state);
        state.counters["frame_bytes"] = static_cast<double>(frame.size());
    });
}

// A small message to a plain AgentListener (no receipt), until the listener has handed it
// over, beside the floor of the road without receipts: the raw registry sequence, connect,
// one write of the frame, close, and a raw accept and read of the frame. A second floor
// takes the qor road's every step raw (checked_floor_ns, checked_ratio): the home's places,
// the row with its registration, the mark, the listener's owner between the connect and the
// frame, and the owner of the connection's peer before the receiver reads.
void BM_live_plain_small_paired(benchmark::State& state) {
    guarded(state, [&] {
        BenchHome home;
        const std::string body = body_of_size(static_cast<std::size_t>(state.range(0)));
        const FrameParts frame = frame_parts(SENDER, body);
        ListenerResult<AgentListener> opened = AgentListener::open(OWL, quick_close());
        if (!opened) throw std::runtime_error("cannot open the listener: " + opened.error().describe());
        AgentListener& listener = opened.value();
        RawReceiver raw;
        const std::string registry = (home.owlery() / ".registry").string();
        std::string address;
        const auto ours = [&]() -> std::string {
            if (std::string failure = deliver_live(body, DeliveryReport::Receipt::NotExpected); !failure.empty())
                return failure;
            ListenerResult<std::optional<LiveMessage>> message = listener.receive(std::chrono::seconds(10));
            if (!message) return message.error().describe();
            if (!message.value() || message.value()->body != body) return "the listener did not hand the message over";
            return {};
        };
        const auto floor = [&]() -> std::string {
            const int rc = raw_registry_lookup(registry.c_str(), OWL, &address);
            if (rc != SQLITE_OK) return sqlite3_errstr(rc);
            if (address != listener.address()) return "the registry row is not there";
            if (const int error = raw_send(raw.port(), frame); error != 0) return std::strerror(error);
            return raw.receive().size() == frame.size() - 4 ? std::string() : "the raw loop did not read the frame";
        };
        const std::vector<std::filesystem::path> places = places_checked(home);
        const std::string mark = (home.owlery() / std::string(OWL) / ".listener").string();
        RawSocketOwners receiver_owners;
        const auto checked_floor = [&]() -> std::string {
            // A plain listener writes no mark: the sender finds none, as here.
            if (!raw_places_ours(places)) return "a place of the home is not ours";
            std::int64_t pid = 0;
            std::string started;
            if (const int rc = raw_registry_row(registry.c_str(), OWL, &address, &pid, &started); rc != SQLITE_OK)
                return sqlite3_errstr(rc);
            if (address != listener.address()) return "the registry row is not there";
            std::string mark_text;
            static_cast<void>(raw_read_small_file(mark.c_str(), &mark_text));
            if (const int error = raw_checked_send(raw.port(), frame); error != 0) return std::strerror(error);
            return raw.receive(&receiver_owners).size() == frame.size() - 4 ? std::string()
                                                                            : "the raw loop did not read the frame";
        };
        for (const auto& step : {Step(ours), Step(floor), Step(checked_floor)}) {
            if (const std::string failure = step(); !failure.empty()) {
                state.SkipWithError(failure.c_str());
                return;
            }
        }
        const std::array<Step, 3> steps = {ours, floor, checked_floor};
        const std::array<Seconds, 3> totals = run_in_rotation(state, steps);
        state.counters["floor_ns"] = per_operation_ns(totals[1], state);
        state.counters["ratio"] = ratio_of(totals[0], totals[1]);
        state.counters["checked_floor_ns"] = per_operation_ns(totals[2], state);
        state.counters["checked_ratio"] = ratio_of(totals[0], totals[2]);
        state.counters["frame_bytes"] = static_cast<double>(frame.size());
    });
}

constexpr int SENDERS = 16;

struct Round {
    Seconds took{0};
    std::string failure;
};

// SENDERS threads, each calling send_one per_sender times, all let go at once once they are
// started: the time from then to the end of the last one, and the first failure.
Round run_senders(int per_sender, const Step& send_one) {
    std::latch ready(SENDERS);
    std::latch go(1);
    std::mutex failure_mutex;
    Round round;
    std::vector<std::jthread> senders;
    senders.reserve(SENDERS);
    try {
        for (int i = 0; i < SENDERS; ++i) {
            senders.emplace_back([&] {
                ready.count_down();
                go.wait();
                for (int n = 0; n < per_sender; ++n) {
                    if (std::string failure = send_one(); !failure.empty()) {
                        std::lock_guard lock(failure_mutex);
                        if (round.failure.empty()) round.failure = std::move(failure);
                        return;
                    }
                }
            });
        }
    } catch (...) {
        go.count_down();  // lets the threads that did start finish, so that they can be joined
        throw;
    }
    ready.wait();
    const auto start = std::chrono::steady_clock::now();
    go.count_down();
    senders.clear();  // joins
    round.took = std::chrono::steady_clock::now() - start;
    return round;
}

// Rates of the rounds in messages per second: each one, the lowest and the highest, as
// counters named prefix + "rate_r0" ..., prefix + "rate_min", prefix + "rate_max".
void report_rates(benchmark::State& state, const std::string& prefix, const std::vector<double>& rates) {
    if (rates.empty()) return;
    for (std::size_t i = 0; i < rates.size(); ++i) state.counters[prefix + "rate_r" + std::to_string(i)] = rates[i];
    state.counters[prefix + "rate_min"] = *std::min_element(rates.begin(), rates.end());
    state.counters[prefix + "rate_max"] = *std::max_element(rates.begin(), rates.end());
}

// The TIME_WAIT connections of a port, as counters prefix + "time_wait" and where they are.
void report_time_wait(benchmark::State& state, const std::string& prefix, std::uint16_t port) {
    const std::optional<TimeWaitCount> count = count_time_wait(port);
    if (!count) return;
    state.counters[prefix + "time_wait"] = static_cast<double>(count->total());
    state.counters[prefix + "time_wait_at_listener"] = static_cast<double>(count->at_listener);
}

// SENDERS qor senders at once to one Inbox, a fixed number of messages per round, one round
// per iteration in turns with the same round of floor senders to the floor receiver (one
// thread, one connection at a time, the store's sequence per message). The iteration time is
// ours per message; the rate of every round is a counter, so that rounds that differ a lot
// (a collapse in some of them) show. TIME_WAIT is counted after the last round (every round's
// connections are still in it: it lasts a minute).
void BM_live_receipt_16_senders(benchmark::State& state, int per_sender) {
    guarded(state, [&] {
        BenchHome home;
        const std::string body = body_of_size(200);
        const FrameParts frame = frame_parts(SENDER, body);
        ListenerResult<Inbox> inbox = Inbox::open(OWL, quick_close());
        if (!inbox) throw std::runtime_error("cannot open the inbox: " + inbox.error().describe());
        const std::uint16_t inbox_port = port_of_address(inbox.value().address());
        const RawReceiptReceiver floor(floor_database(home, "floor"), std::string(OWL),
                                       RawReceiptReceiver::Store::OpenPerMessage);
        const Step ours = [&] { return deliver_live(body, DeliveryReport::Receipt::Received); };
        const Step raw = [&] { return raw_deliver_awaiting_receipt(floor, frame); };
        for (const Step* step : {&ours, &raw}) {
            if (const std::string failure = (*step)(); !failure.empty()) {
                state.SkipWithError(failure.c_str());
                return;
            }
        }
        const double messages = static_cast<double>(SENDERS) * per_sender;
        std::vector<double> our_rates, floor_rates;
        Seconds ours_total{0}, floor_total{0};
        bool ours_first = true;
        for (auto _ : state) {
            Round our_round, floor_round;
            for (int turn = 0; turn < 2; ++turn) {
                if ((turn == 0) == ours_first) our_round = run_senders(per_sender, ours);
                else floor_round = run_senders(per_sender, raw);
            }
            const std::string& failure = our_round.failure.empty() ? floor_round.failure : our_round.failure;
            if (!failure.empty()) {
                state.SkipWithError(failure.c_str());
                break;
            }
            ours_first = !ours_first;
            ours_total += our_round.took;
            floor_total += floor_round.took;
            our_rates.push_back(messages / our_round.took.count());
            floor_rates.push_back(messages / floor_round.took.count());
            state.SetIterationTime(our_round.took.count() / messages);
        }
        const double rounds = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
        state.counters["floor_ns"] = floor_total.count() * 1e9 / (rounds * messages);
        state.counters["ratio"] = ratio_of(ours_total, floor_total);
        state.counters["messages_per_round"] = messages;
        // Each side's connections so far, the first message outside the rounds included.
        state.counters["messages_sent"] = rounds * messages + 1;
        report_rates(state, "", our_rates);
        report_rates(state, "floor_", floor_rates);
        report_time_wait(state, "", inbox_port);
        report_time_wait(state, "floor_", floor.port());
    });
}

}  // namespace

void register_live_receipt_benchmarks(const BenchOptions& options) {
    benchmark::RegisterBenchmark("live_receipt_small_paired", BM_live_receipt_small_paired)
        ->Arg(200)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(options.smoke ? 1 : 1000);
    benchmark::RegisterBenchmark("live_plain_small_paired", BM_live_plain_small_paired)
        ->Arg(200)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(options.smoke ? 1 : 2000);
    // 25 messages from each sender, 400 a round, 6 rounds; one message each, twice, in a smoke run.
    const int per_sender = options.smoke ? 1 : 25;
    benchmark::RegisterBenchmark("live_receipt_16_senders", BM_live_receipt_16_senders, per_sender)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(options.smoke ? 2 : 6);
}

}  // namespace qor::bench
