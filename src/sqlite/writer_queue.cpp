#include "sqlite/writer_queue.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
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

constexpr std::size_t MAPPED_BYTES = 4096;

// The words at the start of the mapping: a counter bumped at every hand-over, on which
// waiters sleep, and how many are asleep, so that a release nobody waits for makes no call.
struct Words {
    std::atomic<std::uint32_t> handovers;
    std::atomic<std::uint32_t> sleepers;
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

long futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value, const timespec* timeout) noexcept {
    // Not FUTEX_PRIVATE_FLAG: the word lives in a mapping that other processes share.
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, timeout, nullptr, 0);
}

// One try for the exclusive lock on the side file's first byte, or its release.
bool set_lock(int fd, short type) noexcept {
    struct flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

}  // namespace

struct WriterQueue::Shared {
    int fd = -1;
    void* mapping = MAP_FAILED;

    Words& words() const noexcept { return *static_cast<Words*>(mapping); }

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
    Words& words = shared_->words();
    for (int round = 0;; ++round) {
        const std::uint32_t seen = words.handovers.load(std::memory_order_seq_cst);
        if (set_lock(shared_->fd, F_WRLCK)) {
            holding_ = true;
            return Turn::Taken;
        }
        if (errno != EAGAIN && errno != EACCES) {
            unavailable_ = true;
            return Turn::Unavailable;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            // A wake meant for the next waiter may have come to this one as it gave up.
            if (round > 0) futex(&words.handovers, FUTEX_WAKE, 1, nullptr);
            return Turn::TimedOut;
        }
        const auto sleep = std::min<Clock::duration>(deadline - now, WRITER_QUEUE_LONGEST_SLEEP);
        const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(sleep).count();
        const timespec timeout{static_cast<time_t>(nanoseconds / 1'000'000'000),
                               static_cast<long>(nanoseconds % 1'000'000'000)};
        words.sleepers.fetch_add(1, std::memory_order_seq_cst);
        // Returns at once when a hand-over came between the look above and here.
        futex(&words.handovers, FUTEX_WAIT, seen, &timeout);
        words.sleepers.fetch_sub(1, std::memory_order_seq_cst);
    }
}

void WriterQueue::release() noexcept {
    if (!holding_) return;
    holding_ = false;
    set_lock(shared_->fd, F_UNLCK);
    Words& words = shared_->words();
    words.handovers.fetch_add(1, std::memory_order_seq_cst);
    if (words.sleepers.load(std::memory_order_seq_cst) > 0) futex(&words.handovers, FUTEX_WAKE, 1, nullptr);
}

#else

struct WriterQueue::Shared {};

WriterQueue::WriterQueue(std::filesystem::path side_file) : side_file_(std::move(side_file)) {}
WriterQueue::~WriterQueue() = default;
WriterQueue::Turn WriterQueue::take(Clock::time_point) { return Turn::Unavailable; }
void WriterQueue::release() noexcept {}

#endif

}  // namespace qor
