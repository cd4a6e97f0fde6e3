#include "peak_memory.h"

#include <cstdint>
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include <qor/delivery.h>

#include "live_setup.h"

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

}  // namespace

int run_peak_memory(std::string_view route) {
    const bool library = route == "deliver_message";
    if (!library && route != "raw_send") {
        std::cerr << "qor_bench: --qor-peak-memory takes deliver_message or raw_send\n";
        return 2;
    }
    try {
        LiveSetup live(BODY_SIZE);
        const auto send = [&](std::string_view body) {
            if (library) {
                deliver_message(BENCH_OWL, BENCH_SENDER, body);
            } else if (raw_send(live.sink.port(), frame_parts(BENCH_SENDER, body)) != 0) {
                return false;
            }
            return true;
        };
        // A small send first, so that what any first send sets up once (SQLite's caches,
        // the socket layer) is already in the baseline.
        const std::string warm_up = kib_body();
        if (!send(warm_up) || !live.sink.wait_finished(1, std::chrono::seconds(30))) {
            std::cerr << "qor_bench: the warm-up send did not arrive\n";
            return 1;
        }

        const bool reset = reset_peak();
        const auto baseline = status_kib("VmHWM");
        const bool sent = send(live.body);
        const bool whole = sent && live.arrived(2);
        const auto peak = status_kib("VmHWM");
        if (!whole || !baseline || !peak) {
            std::cerr << "qor_bench: the 64 MiB send did not arrive whole, or VmHWM is unreadable\n";
            return 1;
        }
        std::cout << "{\"route\": \"" << route << "\", \"body_bytes\": " << live.body.size()
                  << ", \"baseline_kib\": " << *baseline << ", \"peak_kib\": " << *peak
                  << ", \"beyond_body_kib\": " << (*peak - *baseline)
                  << ", \"peak_reset\": " << (reset ? "true" : "false") << "}\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "qor_bench: " << error.what() << '\n';
        return 1;
    }
}

}  // namespace qor::bench
