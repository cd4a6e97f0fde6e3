// A queue in which the library's own writers to one database wait their turn, asleep in the
// kernel and served in the order they came, instead of all polling SQLite's lock.
//
// Many writers polling SQLite's write lock each retry with several fcntl(F_SETLK) calls on
// files whose record-lock lists hold an entry for every process that has the database open;
// the kernel walks those lists under one lock per file, and at hundreds of writers that walk
// is where the time goes. Here a writer that finds the database busy first draws a ticket from
// a counter in a side file's shared mapping that no SQLite connection opens, and only the
// writer whose ticket is served polls. The others sleep on a futex word of their own and are
// woken, one at a time and in ticket order, when the turn is handed on. A ticket keeps its
// place however long its waiter takes to run again, so a waiter that the scheduler keeps off
// the CPU is not overtaken by writers that came later.
//
// A waiter that gives up marks its ticket, and the turn skips it. Each ticket's process holds
// an open-file-description lock on a byte of its own in the side file while it waits or holds
// the turn; the kernel drops it when the process dies, and a turn that stays with a ticket
// whose lock nobody holds over two looks (WRITER_QUEUE_LONGEST_SLEEP apart) is passed on.
//
// The side file (the database's name with "-turn" appended) is created private (0600) on
// first use, holds no data (its bytes are counters), and may be deleted at any time: writers
// that still have the old file open queue there, later ones in a new file, and every wait
// stays bounded. Linux only; elsewhere take answers Unavailable and the caller waits as before.
//
// Thread safety: a WriterQueue belongs to one connection and is used by its thread. Two
// WriterQueues on one file, in one process or in two, exclude each other.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace qor {

// The longest a waiter sleeps before it looks at the turn again without being woken, and so
// how soon the turn of a process that died is seen to be stuck.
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

    // Draws a ticket and waits, asleep, until it is served or deadline has passed. Taking a
    // turn already held is Taken at once.
    Turn take(Clock::time_point deadline);
    // Hands the turn to the next ticket still waiting and wakes its waiter; nothing when not
    // held.
    void release() noexcept;
    bool holding() const noexcept { return holding_; }

private:
    struct Shared;  // the open side file and its mapping
    std::filesystem::path side_file_;
    std::unique_ptr<Shared> shared_;
    bool unavailable_ = false;
    bool holding_ = false;
    std::uint32_t ticket_ = 0;  // the ticket served while holding_
};

}  // namespace qor
