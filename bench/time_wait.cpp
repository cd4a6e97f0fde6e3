#include "time_wait.h"

#include <fstream>
#include <sstream>
#include <string>

namespace qor::bench {
namespace {

// The port of an address as /proc/net/tcp writes it: hex address, ':', hex port.
std::optional<std::uint16_t> port_in(const std::string& address) {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    try {
        return static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1), nullptr, 16));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Adds the TIME_WAIT rows of one table; false when it cannot be read.
bool add_table(const char* path, std::uint16_t port, TimeWaitCount& count) {
    std::ifstream table(path);
    if (!table) return false;
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (!(fields >> slot >> local >> remote >> state) || state != "06") continue;
        if (port_in(local) == port) ++count.at_listener;
        else if (port_in(remote) == port) ++count.at_peers;
    }
    return true;
}

}  // namespace

std::optional<TimeWaitCount> count_time_wait(std::uint16_t port) {
    TimeWaitCount count;
    if (!add_table("/proc/net/tcp", port, count)) return std::nullopt;
    add_table("/proc/net/tcp6", port, count);  // absent when IPv6 is off
    return count;
}

}  // namespace qor::bench
