#include "sqlite/queued_busy_wait.h"

#include <sqlite3.h>

#include <algorithm>
#include <thread>

namespace qor {

std::optional<std::chrono::microseconds> QueuedBusyWait::next_pause(int count, Clock::time_point now) {
    if (count <= 0) first_busy_ = now;
    if (!queue_.holding()) {
        Clock::time_point give_up = first_busy_ + BUSY_WAIT_LIMIT;
        if (deadline_) give_up = std::min(give_up, *deadline_);
        switch (queue_.take(give_up)) {
            case WriterQueue::Turn::Taken:
                // The writer before in the queue has just ended its transaction: try at once.
                // The call count goes on, so BusyWait's bound still counts from the first call.
                if (!wait_.next_pause(count, now)) break;
                return std::chrono::microseconds(0);
            case WriterQueue::Turn::TimedOut: return std::nullopt;
            case WriterQueue::Turn::Unavailable: break;
        }
    }
    std::optional<std::chrono::microseconds> pause = wait_.next_pause(count, Clock::now());
    // Giving up ends the attempt: the turn goes to the next writer at once.
    if (!pause) queue_.release();
    return pause;
}

void QueuedBusyWait::set_deadline(std::optional<Clock::time_point> deadline) noexcept {
    deadline_ = deadline;
    wait_.set_deadline(deadline);
}

void QueuedBusyWait::after_step(sqlite3* db) noexcept {
    if (queue_.holding() && sqlite3_get_autocommit(db) != 0) queue_.release();
}

int QueuedBusyWait::callback(void* queued_busy_wait, int count) noexcept {
    auto& wait = *static_cast<QueuedBusyWait*>(queued_busy_wait);
    const std::optional<std::chrono::microseconds> pause = wait.next_pause(count, Clock::now());
    if (!pause) return 0;
    if (pause->count() > 0) std::this_thread::sleep_for(*pause);
    return 1;
}

}  // namespace qor
