/*
 * Keeps the send times of each recipient in a sliding window: admit drops expired times, then
 * counts the send or refuses it, and forget_last takes back the newest count.
 */
#include "mcp/send_guard.h"

namespace qor::cli {

std::optional<std::chrono::milliseconds> SendGuard::admit(const std::string& recipient, Clock::time_point now) {
    std::deque<Clock::time_point>& times = sent_[recipient];
    while (!times.empty() && now - times.front() >= WINDOW) times.pop_front();
    if (times.size() >= per_minute_) {
        // Rounded up, so that a caller who waits this long is not early: 0.4 ms left becomes 1 ms.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(times.front() + WINDOW - now);
        return std::max(wait, std::chrono::milliseconds(1));
    }
    times.push_back(now);
    return std::nullopt;
}

void SendGuard::forget_last(const std::string& recipient) {
    const auto found = sent_.find(recipient);
    if (found != sent_.end() && !found->second.empty()) found->second.pop_back();
}

}  // namespace qor::cli
