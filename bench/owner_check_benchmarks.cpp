// Telling whose the far end of a loopback connection is, as the router does before it writes
// a frame (the listener's owner) and as a listener does before it reads one (the peer's
// owner): one look-up on an open connection, with no other connections about and with 50,000
// connections of other ports waiting out TIME_WAIT, as many short sends leave behind. The
// kernel's diagnostics find the socket by its addresses, so the count should not matter; a
// scan of /proc/net/tcp would pay for every line. A live send with the check inside it is
// deliver_message_live; this is the part of it that the check adds.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "bench_support.h"
#include "platform/socket_owner.h"
#include "platform/tcp.h"
#include "time_wait.h"

namespace qor::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

platform::SocketAddress loopback() {
    platform::SocketAddress address;
    address.bytes[0] = 127;
    address.bytes[3] = 1;
    return address;
}

std::optional<platform::TcpStream> accept_within(platform::TcpListenSocket& listener, std::chrono::seconds limit) {
    platform::ReadinessWait wait;
    for (const auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
        auto accepted = listener.accept();
        if (!accepted) return std::nullopt;
        if (accepted.value()) return std::move(*accepted.value());
        wait.clear();
        wait.add(listener.native());
        if (!wait.wait(50ms)) return std::nullopt;
    }
    return std::nullopt;
}

// Leaves count connections in TIME_WAIT on the connecting side, spread over listeners of
// their own (one destination has only so many source ports); returns how many there are.
std::uint64_t fill_time_wait(std::uint64_t count) {
    constexpr std::uint64_t PER_LISTENER = 20000;
    std::uint64_t made = 0;
    std::uint64_t counted = 0;
    while (made < count) {
        auto listener = platform::TcpListenSocket::listen(loopback());
        if (!listener) throw std::runtime_error("listen: " + listener.error().message());
        for (std::uint64_t i = 0; i < PER_LISTENER && made < count; ++i, ++made) {
            auto connection = platform::TcpConnection::connect(listener->local_address(), 2s);
            if (!connection) throw std::runtime_error("connect: " + connection.error().message());
            std::optional<platform::TcpStream> stream = accept_within(listener.value(), 5s);
            if (!stream) throw std::runtime_error("no connection to accept");
            // The connecting side closes first, so TIME_WAIT falls to it.
            { platform::TcpConnection closed = std::move(connection).value(); }
            char byte = 0;
            for (const auto deadline = Clock::now() + 1s; Clock::now() < deadline;) {
                auto got = stream->read_some({&byte, 1});
                if (!got || (got.value() && *got.value() == 0)) break;
            }
        }
        if (const std::optional<TimeWaitCount> waiting = count_time_wait(listener->local_address().port))
            counted += waiting->total();
    }
    return counted;
}

// One open connection and its accepted end, both ours.
struct HeldConnection {
    platform::TcpListenSocket listener;
    platform::TcpConnection connection;
    platform::TcpStream stream;
};

HeldConnection held_connection() {
    auto listener = platform::TcpListenSocket::listen(loopback());
    if (!listener) throw std::runtime_error("listen: " + listener.error().message());
    auto connection = platform::TcpConnection::connect(listener->local_address(), 2s);
    if (!connection) throw std::runtime_error("connect: " + connection.error().message());
    std::optional<platform::TcpStream> stream = accept_within(listener.value(), 5s);
    if (!stream) throw std::runtime_error("no connection to accept");
    return {std::move(listener).value(), std::move(connection).value(), std::move(*stream)};
}

enum class Side { Sender, Listener };

void BM_owner_check(benchmark::State& state, Side side) {
    guarded(state, [&] {
        const std::uint64_t waiting = fill_time_wait(static_cast<std::uint64_t>(state.range(0)));
        HeldConnection held = held_connection();
        platform::SocketOwners owners;
        for (auto _ : state) {
            const platform::OwnerFinding found = side == Side::Sender ? owners.of_listener(held.connection)
                                                                      : owners.of_peer(held.stream);
            if (found.owner != platform::SocketOwner::Ours) {
                state.SkipWithError(("not ours: " + found.detail).c_str());
                return;
            }
            benchmark::DoNotOptimize(found);
        }
        state.counters["time_wait"] = static_cast<double>(waiting);
    });
}

void BM_owner_check_sender(benchmark::State& state) { BM_owner_check(state, Side::Sender); }
void BM_owner_check_listener(benchmark::State& state) { BM_owner_check(state, Side::Listener); }

}  // namespace

void register_owner_check_benchmarks(const BenchOptions& options) {
    for (const std::int64_t time_wait : {std::int64_t{0}, std::int64_t{50000}}) {
        using Body = void (*)(benchmark::State&);
        for (const auto& [name, body] :
             {std::pair<const char*, Body>{"owner_check_sender", BM_owner_check_sender},
              std::pair<const char*, Body>{"owner_check_listener", BM_owner_check_listener}}) {
            benchmark::RegisterBenchmark(name, body)
                ->Arg(options.smoke ? 0 : time_wait)
                ->Unit(benchmark::kMicrosecond)
                ->Iterations(options.smoke ? 1 : 20000);
        }
    }
}

}  // namespace qor::bench
