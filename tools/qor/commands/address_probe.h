// qor agents --probe: whether anything accepts connections at the agents' live addresses. A
// probe connects and closes without sending a byte, so no agent ever reads a frame from it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "inspection/home_inspection.h"
#include "stores/records.h"

namespace qor::cli {

// How long one probe waits for its connection.
inline constexpr std::chrono::milliseconds PROBE_TIMEOUT{500};
// How many probes run at once: a registry of thousands of agents is probed this many at a
// time, each on a thread of its own.
inline constexpr std::size_t PROBES_AT_ONCE = 64;

enum class ProbeAnswer {
    NotTried,  // no live address, or no probe asked for
    Answered,  // the connection was accepted
    Silent,    // refused, unreachable or not accepted within the time limit
};

// Tries every address at once, one thread each, and waits for all of them: answers in the
// order of addresses. At most PROBES_AT_ONCE addresses.
std::vector<ProbeAnswer> probe_addresses(std::span<const platform::SocketAddress> addresses,
                                         std::chrono::milliseconds timeout);

// Rows handed on in the order they came, each with the answer of its live address. Up to
// PROBES_AT_ONCE rows wait while their addresses are probed together, so that a listing of any
// length holds no more than that many rows.
class ProbingWindow {
public:
    using Sink = std::function<void(const AgentRow&, ProbeAnswer)>;

    ProbingWindow(Sink sink, std::chrono::milliseconds timeout) : sink_(std::move(sink)), timeout_(timeout) {}

    void add(const AgentRow& row);
    // Probes and hands on the rows still waiting.
    void flush();

private:
    Sink sink_;
    std::chrono::milliseconds timeout_;
    std::vector<AgentRow> rows_;
};

}  // namespace qor::cli
