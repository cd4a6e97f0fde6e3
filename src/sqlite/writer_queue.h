// A queue in which the library's own writers to one database wait their turn, asleep in the
// kernel, instead of all polling SQLite's lock.
//
// Many writers polling SQLite's write lock each retry with several fcntl(F_SETLK) calls on
// files whose record-lock lists hold an entry for every process that has the database open;
// the kernel walks those lists under one lock per file, and at hundreds of writers that walk
// is where the time goes. Here a writer that finds the database busy first takes the turn:
// one exclusive open-file-description lock on a side file that no SQLite connection opens.
// While one writer holds the turn and polls, the others sleep on a futex in the side file's
// shared mapping and are woken, one at a time and in the order they went to sleep, when the
// turn is given back. The kernel drops the lock of a process that dies; its waiters notice
// within WRITER_QUEUE_LONGEST_SLEEP.
//
// The side file (the database's name with "-turn" appended) is created private (0600) on
// first use, holds no data (its bytes are a counter of hand-overs), and may be deleted at any
// time: writers that still have the old file open queue there, later ones in a new file, and
// every wait stays bounded. Linux only; elsewhere take answers Unavailable and the caller
// waits as before.
//
// Thread safety: a WriterQueue belongs to one connection and is used by its thread. Two
// WriterQueues on one file, in one process or in two, exclude each other.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

namespace qor {

// The longest a waiter sleeps before it looks at the turn again without being woken.
inline constexpr std::chrono::milliseconds WRITER_QUEUE_LONGEST_SLEEP{500};

class WriterQueue {
public:
    using Clock = std::chrono::steady_clock;

    enum class Turn {
        Taken,        // this queue holds the turn until release
        TimedOut,     // deadline passed while another held it
        Unavailable,  // the side file cannot be opened or locked here: wait without a queue
    };

    // Nothing is opened until the first take.
    explicit WriterQueue(std::filesystem::path side_file);
    WriterQueue(const WriterQueue&) = delete;
    WriterQueue& operator=(const WriterQueue&) = delete;
    ~WriterQueue();

    // The side file of the database at database: its name with "-turn" appended.
    static std::filesystem::path side_file_of(const std::filesystem::path& database);

    // Waits, asleep, until this queue has the turn or deadline has passed. Taking a turn
    // already held is Taken at once.
    Turn take(Clock::time_point deadline);
    // Gives the turn back and wakes the next waiter; nothing when not held.
    void release() noexcept;
    bool holding() const noexcept { return holding_; }

private:
    struct Shared;  // the open side file and its mapping
    std::filesystem::path side_file_;
    std::unique_ptr<Shared> shared_;
    bool unavailable_ = false;
    bool holding_ = false;
};

}  // namespace qor
