#include "sqlite/busy_wait.h"

#include <algorithm>

#include "platform/platform.h"

namespace qor {

std::optional<std::chrono::microseconds> BusyWait::next_pause(int count, Clock::time_point now) {
    // Count 0 restarts the clock, so the limit spans one lock attempt.
    if (count <= 0) first_busy_ = now;
    if (now - first_busy_ >= BUSY_WAIT_LIMIT) return std::nullopt;
    if (deadline_ && now >= *deadline_) return std::nullopt;
    // 50, 100, 200, 400, 800, then 1000 µs; the shift stops before it could overflow.
    const int doublings = std::clamp(count, 0, 16);
    const auto base = std::min(BUSY_WAIT_FIRST_PAUSE * (std::int64_t{1} << doublings), BUSY_WAIT_LONGEST_PAUSE);
    // Both ends are inclusive: base 50 draws 25 to 75, base 1000 draws 500 to 1500.
    std::uniform_int_distribution<std::int64_t> jitter(base.count() / 2, base.count() * 3 / 2);
    return std::chrono::microseconds(jitter(random_));
}

int BusyWait::callback(void* busy_wait, int count) noexcept {
    auto& wait = *static_cast<BusyWait*>(busy_wait);
    const std::optional<std::chrono::microseconds> pause = wait.next_pause(count, Clock::now());
    if (!pause) return 0;
    // Not std::this_thread::sleep_for: a pause of 50 µs to 1 ms returns at once or lasts a
    // whole timer tick on some Windows runtimes.
    platform::sleep_for(*pause);
    return 1;
}

}  // namespace qor
