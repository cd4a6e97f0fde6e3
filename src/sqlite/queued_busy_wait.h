// The busy handler of a store's connection on Linux: a writer that finds the database locked
// first waits its turn in the database's WriterQueue, asleep, and only the writer holding the
// turn polls SQLite's lock, with the short pauses of BusyWait. The turn is kept until the
// connection's transaction ends (the statement that waited, or the COMMIT or ROLLBACK of the
// transaction it began), so that the next writer is woken when the lock is free. Every lock
// attempt still gives up 5000 ms after its first busy call (BUSY_WAIT_LIMIT), the time in the
// queue included; writers of other programs, which do not queue, meet this writer's polling
// as before.
//
// Thread safety: belongs to one connection and is used by its thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "sqlite/busy_wait.h"
#include "sqlite/writer_queue.h"

struct sqlite3;

namespace qor {

class QueuedBusyWait {
public:
    using Clock = std::chrono::steady_clock;

    QueuedBusyWait(std::filesystem::path side_file, std::uint_fast32_t seed)
        : queue_(std::move(side_file)), wait_(seed) {}

    // The decision for busy call number count at now; sleeps in the queue when this
    // connection does not hold the turn. A pause to sleep before SQLite tries again (zero
    // right after the turn was taken), or nothing to give up.
    std::optional<std::chrono::microseconds> next_pause(int count, Clock::time_point now);

    // As BusyWait::set_deadline, for the queue as well.
    void set_deadline(std::optional<Clock::time_point> deadline) noexcept;

    // Called after every step on the connection: gives the turn back once no transaction is
    // open on db any more.
    void after_step(sqlite3* db) noexcept;

    bool holding_turn() const noexcept { return queue_.holding(); }

    // The callback that sqlite3_busy_handler takes, with a QueuedBusyWait as its argument.
    static int callback(void* queued_busy_wait, int count) noexcept;

private:
    WriterQueue queue_;
    BusyWait wait_;
    Clock::time_point first_busy_{};
    std::optional<Clock::time_point> deadline_;
};

}  // namespace qor
