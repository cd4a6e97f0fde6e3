#include "sqlite/writer_queue.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif

namespace qor {

std::filesystem::path WriterQueue::side_file_of(const std::filesystem::path& database) {
    std::filesystem::path side = database;
    side += "-turn";
    return side;
}

#if defined(__linux__)

namespace {

using Word = std::atomic<std::uint32_t>;
static_assert(Word::is_always_lock_free);
static_assert(sizeof(Word) == sizeof(std::uint32_t));

// The side file's layout. Its first 64 bytes are left alone: an older library kept a counter
// there, and a process of that version still running beside this one must not move this
// queue's counters (the two then do not exclude each other, and both stay bounded).
constexpr std::size_t TICKETS_AT = 64;   // the next ticket to hand out, then the one served
constexpr std::uint32_t SLOTS = 4096;    // tickets waiting at once without sharing a slot
constexpr std::size_t ABANDONED_AT = 4096;
constexpr std::size_t BELLS_AT = ABANDONED_AT + SLOTS * sizeof(Word);
constexpr std::size_t MAPPED_BYTES = BELLS_AT + SLOTS * sizeof(Word);
// Each ticket's holder keeps an open-file-description lock on the byte at this offset plus
// the ticket, beyond the mapped words, for as long as it waits or holds the turn, so that a
// ticket whose process died can be told from one that is slow.
constexpr off_t LIVENESS_AT = static_cast<off_t>(MAPPED_BYTES);

// Ticket a comes before ticket b, also across the counter's wrap.
bool before(std::uint32_t a, std::uint32_t b) noexcept { return static_cast<std::int32_t>(a - b) < 0; }

long futex(Word* word, int op, std::uint32_t value, const timespec* timeout) noexcept {
    // Not FUTEX_PRIVATE_FLAG: the word lives in a mapping that other processes share.
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, timeout, nullptr, 0);
}

struct flock byte_lock(short type, off_t at) noexcept {
    struct flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = at;
    lock.l_len = 1;
    return lock;
}

// The lock that says ticket's holder is alive: taken, released, or looked at.
bool lock_liveness(int fd, std::uint32_t ticket, short type) noexcept {
    struct flock lock = byte_lock(type, LIVENESS_AT + static_cast<off_t>(ticket));
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Whether some process holds ticket's liveness lock; true when that cannot be told.
bool ticket_alive(int fd, std::uint32_t ticket) noexcept {
    struct flock lock = byte_lock(F_WRLCK, LIVENESS_AT + static_cast<off_t>(ticket));
    if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return true;
    return lock.l_type != F_UNLCK;
}

}  // namespace

// The open side file and its mapping: the ticket counters, one word per slot that marks the
// ticket abandoned there (the ticket plus one, so that zero marks none), and one futex word
// per slot on which that slot's waiter sleeps.
struct WriterQueue::Shared {
    int fd = -1;
    void* mapping = MAP_FAILED;

    Word* word_at(std::size_t offset) const noexcept {
        return reinterpret_cast<Word*>(static_cast<unsigned char*>(mapping) + offset);
    }
    Word& next_ticket() const noexcept { return *word_at(TICKETS_AT); }
    Word& serving() const noexcept { return *word_at(TICKETS_AT + sizeof(Word)); }
    Word& abandoned(std::uint32_t ticket) const noexcept {
        return *word_at(ABANDONED_AT + (ticket % SLOTS) * sizeof(Word));
    }
    Word& bell(std::uint32_t ticket) const noexcept { return *word_at(BELLS_AT + (ticket % SLOTS) * sizeof(Word)); }

    // Moves the turn from ticket to the next one that is still wanted, skipping those
    // abandoned, and wakes its waiter. Nothing when the turn has already moved on from
    // ticket: whoever moved it carries on.
    void pass_on(std::uint32_t ticket) const noexcept {
        for (;;) {
            std::uint32_t expected = ticket;
            if (!serving().compare_exchange_strong(expected, ticket + 1, std::memory_order_seq_cst)) return;
            ++ticket;
            // A waiter that gives up marks its ticket and then looks whether it is served; this
            // side moves the turn and then looks at the mark. One of the two sees the other.
            if (abandoned(ticket).load(std::memory_order_seq_cst) != ticket + 1) break;
        }
        bell(ticket).fetch_add(1, std::memory_order_seq_cst);
        // Every waiter on the slot: more than SLOTS waiting tickets share slots.
        futex(&bell(ticket), FUTEX_WAKE, INT_MAX, nullptr);
    }

    ~Shared() {
        if (mapping != MAP_FAILED) munmap(mapping, MAPPED_BYTES);
        if (fd >= 0) close(fd);
    }
};

WriterQueue::WriterQueue(std::filesystem::path side_file) : side_file_(std::move(side_file)) {}

WriterQueue::~WriterQueue() { release(); }

WriterQueue::Turn WriterQueue::take(Clock::time_point deadline) {
    if (holding_) return Turn::Taken;
    if (unavailable_) return Turn::Unavailable;
    if (!shared_) {
        auto shared = std::make_unique<Shared>();
        shared->fd = open(side_file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        struct stat status{};
        const bool sized = shared->fd >= 0 && fstat(shared->fd, &status) == 0 &&
                           (status.st_size >= static_cast<off_t>(MAPPED_BYTES) ||
                            ftruncate(shared->fd, static_cast<off_t>(MAPPED_BYTES)) == 0);
        if (sized) shared->mapping = mmap(nullptr, MAPPED_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, shared->fd, 0);
        if (shared->mapping == MAP_FAILED) {
            unavailable_ = true;
            return Turn::Unavailable;
        }
        shared_ = std::move(shared);
    }
    const Shared& shared = *shared_;
    const std::uint32_t ticket = shared.next_ticket().fetch_add(1, std::memory_order_seq_cst);
    if (!lock_liveness(shared.fd, ticket, F_WRLCK)) {
        // Without the lock its ticket would look dead to the others; it is given up at once.
        shared.abandoned(ticket).store(ticket + 1, std::memory_order_seq_cst);
        shared.pass_on(ticket);
        unavailable_ = true;
        return Turn::Unavailable;
    }
    // A turn that stays with one ticket over two looks while nobody holds that ticket's
    // liveness lock belongs to a process that died (or gave up its ticket without the mark
    // reaching it): it is passed on.
    bool suspecting = false;
    std::uint32_t suspect = 0;
    for (;;) {
        const std::uint32_t rung = shared.bell(ticket).load(std::memory_order_seq_cst);
        const std::uint32_t serving = shared.serving().load(std::memory_order_seq_cst);
        // Served; or passed over, which only a holder thought dead can be: its turn came.
        if (!before(serving, ticket)) {
            ticket_ = ticket;
            holding_ = true;
            return Turn::Taken;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            shared.abandoned(ticket).store(ticket + 1, std::memory_order_seq_cst);
            // Served meanwhile: the turn came as this one gave up, and goes on at once.
            if (shared.serving().load(std::memory_order_seq_cst) == ticket) shared.pass_on(ticket);
            lock_liveness(shared.fd, ticket, F_UNLCK);
            return Turn::TimedOut;
        }
        const auto sleep = std::min<Clock::duration>(deadline - now, WRITER_QUEUE_LONGEST_SLEEP);
        const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(sleep).count();
        const timespec timeout{static_cast<time_t>(nanoseconds / 1'000'000'000),
                               static_cast<long>(nanoseconds % 1'000'000'000)};
        // Returns at once when the bell rang between the look above and here.
        const long slept = futex(&shared.bell(ticket), FUTEX_WAIT, rung, &timeout);
        if (slept != 0 && errno == ETIMEDOUT) {
            const std::uint32_t still = shared.serving().load(std::memory_order_seq_cst);
            if (!before(still, ticket)) continue;
            const bool dead = !ticket_alive(shared.fd, still);
            if (dead && suspecting && suspect == still) {
                shared.pass_on(still);
                suspecting = false;
            } else {
                suspecting = dead;
                suspect = still;
            }
        }
    }
}

void WriterQueue::release() noexcept {
    if (!holding_) return;
    holding_ = false;
    // The turn moves on before this ticket's liveness lock goes, so that nobody meets a
    // served ticket without its lock while its holder lives.
    shared_->pass_on(ticket_);
    lock_liveness(shared_->fd, ticket_, F_UNLCK);
}

#else

struct WriterQueue::Shared {};

WriterQueue::WriterQueue(std::filesystem::path side_file) : side_file_(std::move(side_file)) {}
WriterQueue::~WriterQueue() = default;
WriterQueue::Turn WriterQueue::take(Clock::time_point) { return Turn::Unavailable; }
void WriterQueue::release() noexcept {}

#endif

}  // namespace qor
