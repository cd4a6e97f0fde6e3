// Counts the loopback TCP connections of one port that wait out TIME_WAIT, as Linux lists them
// in /proc/net/tcp and /proc/net/tcp6 (state 06): what many short connections leave behind.
#pragma once

#include <cstdint>
#include <optional>

namespace qor::bench {

struct TimeWaitCount {
    std::uint64_t at_listener = 0;  // local port is the port: the accepting side closed first
    std::uint64_t at_peers = 0;     // remote port is the port: the connecting side closed first
    std::uint64_t total() const noexcept { return at_listener + at_peers; }
};

// Nothing where /proc/net/tcp cannot be read (a system other than Linux).
std::optional<TimeWaitCount> count_time_wait(std::uint16_t port);

}  // namespace qor::bench
