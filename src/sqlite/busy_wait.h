// How a connection waits for a locked database: short pauses, so that a waiter takes the lock
// soon after it is freed, bounded by the busy timeout of 5000 milliseconds per lock attempt.
//
// SQLite's own busy handler sleeps 1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50 and then 100 ms
// between tries. A waiter deep into that series sleeps long after the lock was freed, while
// writers that have just arrived poll every few milliseconds and take it first; under many
// writers the old waiter is overtaken until its 5000 ms are gone. Here every waiter looks
// again within about a millisecond, with random jitter so that waiters that met the lock at
// the same moment do not wake in step.
//
// Thread safety: a BusyWait belongs to one connection and is used by the thread that uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>

namespace qor {

// Every lock attempt gives up at its first busy call this long or more after its first one.
inline constexpr std::chrono::milliseconds BUSY_WAIT_LIMIT{5000};
// The pause after the first busy call, doubled after each further call up to the longest;
// each pause is then drawn from half to one and a half times that.
inline constexpr std::chrono::microseconds BUSY_WAIT_FIRST_PAUSE{50};
inline constexpr std::chrono::microseconds BUSY_WAIT_LONGEST_PAUSE{1000};

class BusyWait {
public:
    using Clock = std::chrono::steady_clock;

    explicit BusyWait(std::uint_fast32_t seed) : random_(seed) {}

    // The decision for SQLite's busy call number count (0 for the first of a lock attempt)
    // made at now: the pause to sleep before SQLite tries again, or nothing to give up, at
    // which SQLite answers the statement with its busy error.
    std::optional<std::chrono::microseconds> next_pause(int count, Clock::time_point now);

    // Until it is cleared, every lock attempt also gives up at its first busy call at or after
    // deadline, for a step whose whole time is bounded.
    void set_deadline(std::optional<Clock::time_point> deadline) noexcept { deadline_ = deadline; }

    // The callback that sqlite3_busy_handler takes, with a BusyWait as its argument: sleeps
    // the pause and answers 1 to try again, or answers 0 to give up.
    static int callback(void* busy_wait, int count) noexcept;

private:
    Clock::time_point first_busy_{};
    std::optional<Clock::time_point> deadline_;
    std::minstd_rand random_;
};

}  // namespace qor
