#include "peak_memory.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <qor/agent_listener.h>
#include <qor/delivery.h>

#include "live_setup.h"
#include "raw_send.h"

namespace qor::bench {
namespace {

constexpr std::size_t BODY_SIZE = std::size_t{64} << 20;

// A "Vm...:   123 kB" line of /proc/self/status, in KiB.
std::optional<std::uint64_t> status_kib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0 && line.size() > field.size() && line[field.size()] == ':') {
            return std::stoull(line.substr(field.size() + 1));
        }
    }
    return std::nullopt;
}

// Sets the peak back to the current resident set (Linux: "5" into clear_refs), so that
// transient peaks of the setup do not count. False when the kernel does not allow it.
bool reset_peak() {
    std::ofstream clear_refs("/proc/self/clear_refs");
    clear_refs << "5";
    clear_refs.flush();
    return static_cast<bool>(clear_refs);
}

// Runs a small transfer (warm_up), then the 64 MiB one (measured) between a peak reset and
// a reading of the peak, and prints the result. Each returns false when it failed.
int measure(std::string_view route, std::size_t body_bytes, const std::function<bool()>& warm_up,
            const std::function<bool()>& measured) {
    // What any first transfer sets up once (SQLite's caches, the socket layer, a thread's
    // malloc arena) is then already in the baseline.
    if (!warm_up()) {
        std::cerr << "qor_bench: the warm-up transfer did not arrive\n";
        return 1;
    }
    const bool reset = reset_peak();
    const auto baseline = status_kib("VmHWM");
    const bool whole = measured();
    const auto peak = status_kib("VmHWM");
    if (!whole || !baseline || !peak) {
        std::cerr << "qor_bench: the 64 MiB transfer did not arrive whole, or VmHWM is unreadable\n";
        return 1;
    }
    std::cout << "{\"route\": \"" << route << "\", \"body_bytes\": " << body_bytes << ", \"baseline_kib\": " << *baseline
              << ", \"peak_kib\": " << *peak << ", \"beyond_body_kib\": " << (*peak - *baseline)
              << ", \"peak_reset\": " << (reset ? "true" : "false") << "}\n";
    return 0;
}

int send_peak(std::string_view route) {
    const bool library = route == "deliver_message";
    LiveSetup live(BODY_SIZE);
    const auto send = [&](std::string_view body) {
        if (library) {
            deliver_message(BENCH_OWL, BENCH_SENDER, body);
            return true;
        }
        return raw_send(live.sink.port(), frame_parts(BENCH_SENDER, body)) == 0;
    };
    const std::string small = kib_body();
    return measure(
        route, live.body.size(),
        [&] { return send(small) && live.sink.wait_finished(1, std::chrono::seconds(30)); },
        [&] { return send(live.body) && live.arrived(2); });
}

// The frame is sent by a plain socket on a thread of its own, from the body in memory
// without a copy, and received on this one, which keeps the message until the peak is read.
int receive_peak(std::string_view route) {
    const bool library = route == "listener_receive";
    BenchHome home;
    const std::string body = body_of_size(BODY_SIZE);
    const std::string small = kib_body();
    std::optional<AgentListener> listener;
    std::optional<RawReceiver> raw;
    std::uint16_t port = 0;
    if (library) {
        ListenerOptions options;
        options.close_grace = std::chrono::seconds(2);
        ListenerResult<AgentListener> opened = AgentListener::open(BENCH_OWL, options);
        if (!opened) throw std::runtime_error("cannot open the listener: " + opened.error().describe());
        listener.emplace(std::move(opened).value());
        const std::string address = listener->address();
        port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    } else {
        raw.emplace();
        port = raw->port();
    }
    // What arrived: the message's body, or the floor's whole text.
    std::string kept;
    const auto transfer = [&](std::string_view sent_body) {
        const FrameParts frame = frame_parts(BENCH_SENDER, sent_body);
        auto sent = std::async(std::launch::async, [&] { return raw_send(port, frame); });
        std::size_t arrived = 0;
        if (library) {
            ListenerResult<std::optional<LiveMessage>> message = listener->receive(std::chrono::seconds(30));
            if (message && message.value()) {
                kept = std::move(message.value()->body);
                arrived = kept.size();
            }
        } else {
            kept = raw->receive();
            if (kept.size() + 4 == frame.size()) arrived = sent_body.size();
        }
        return sent.get() == 0 && arrived == sent_body.size();
    };
    return measure(
        route, body.size(), [&] { return transfer(small); }, [&] { return transfer(body); });
}

}  // namespace

int run_peak_memory(std::string_view route) {
    const bool sending = route == "deliver_message" || route == "raw_send";
    const bool receiving = route == "listener_receive" || route == "raw_receive";
    if (!sending && !receiving) {
        std::cerr << "qor_bench: --qor-peak-memory takes deliver_message, raw_send, listener_receive or raw_receive\n";
        return 2;
    }
    try {
        return sending ? send_peak(route) : receive_peak(route);
    } catch (const std::exception& error) {
        std::cerr << "qor_bench: " << error.what() << '\n';
        return 1;
    }
}

}  // namespace qor::bench
