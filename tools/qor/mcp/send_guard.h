// The guard against two agents that answer each other without end: at most so many sends to
// one recipient in any minute from this agent, refused past that with the time at which the
// oldest of them leaves the minute, never dropped in silence.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

namespace qor::cli {

class SendGuard {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds WINDOW{60};

    explicit SendGuard(std::uint32_t per_minute) : per_minute_(per_minute) {}

    // Nothing when a send to recipient may go now (and counts it), else how long until one may.
    std::optional<std::chrono::milliseconds> admit(const std::string& recipient, Clock::time_point now);
    // The send that admit counted did not happen (it failed): it no longer counts.
    void forget_last(const std::string& recipient);

    std::uint32_t per_minute() const noexcept { return per_minute_; }

private:
    std::uint32_t per_minute_;
    std::map<std::string, std::deque<Clock::time_point>> sent_;  // recipient -> times in the window
};

}  // namespace qor::cli
