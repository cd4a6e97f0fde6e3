// Writers wait their turn: a waiter sleeps in the queue until the turn is handed on, a turn
// whose holder died passes on by itself, the bound of 5000 ms per lock attempt holds for
// every writer in the queue, and the queue's side file is private and may go at any time.
#include "sqlite/writer_queue.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/spool_internal.h"
#include "support/test_support.h"
#include "unit/sqlite_probe.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(__linux__)

TEST(WriterQueue, AWaiterIsServedOnceTheHolderReleasesAndNotBefore) {
    const test::TempDir dir;
    const fs::path side = WriterQueue::side_file_of(dir.path() / "spool.db");
    WriterQueue holder(side);
    WriterQueue waiter(side);
    ASSERT_EQ(holder.take(Clock::now() + 1s), WriterQueue::Turn::Taken);
    // The holder keeps its turn while the waiter's deadline passes.
    const auto refused_at = Clock::now();
    EXPECT_EQ(waiter.take(refused_at + 200ms), WriterQueue::Turn::TimedOut);
    EXPECT_GE(Clock::now() - refused_at, 200ms);
    EXPECT_FALSE(waiter.holding());

    WriterQueue::Turn turn = WriterQueue::Turn::Unavailable;
    Clock::time_point served;
    const auto start = Clock::now();
    std::thread waiting([&] {
        turn = waiter.take(start + 5s);
        served = Clock::now();
    });
    std::this_thread::sleep_until(start + 300ms);
    const auto released = Clock::now();
    holder.release();
    waiting.join();
    EXPECT_EQ(turn, WriterQueue::Turn::Taken);
    EXPECT_GE(served, released) << "served before the holder let go";
    EXPECT_LT(served - start, 4s) << "the waiter slept past the release until its deadline";
    EXPECT_EQ(holder.take(Clock::now()), WriterQueue::Turn::TimedOut) << "the turn is the waiter's now";
    waiter.release();
    EXPECT_EQ(holder.take(Clock::now()), WriterQueue::Turn::Taken);

    struct stat status{};
    ASSERT_EQ(::stat(side.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u) << "the side file is the user's alone";
}

// The kernel drops the lock of a process that ends; nobody wakes the waiter, which finds the
// turn free at its next look.
TEST(WriterQueue, TheTurnOfAHolderThatDiedPassesOn) {
    const test::TempDir dir;
    const fs::path side = WriterQueue::side_file_of(dir.path() / "spool.db");
    std::array<int, 2> ready{};
    ASSERT_EQ(::pipe(ready.data()), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        WriterQueue queue(side);
        const char taken = queue.take(Clock::now() + 5s) == WriterQueue::Turn::Taken ? 'y' : 'n';
        if (::write(ready[1], &taken, 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char taken = 0;
    ASSERT_EQ(::read(ready[0], &taken, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(taken, 'y');
    WriterQueue waiter(side);
    EXPECT_EQ(waiter.take(Clock::now() + 100ms), WriterQueue::Turn::TimedOut);
    const auto start = Clock::now();
    std::thread killer([&] {
        std::this_thread::sleep_for(200ms);
        ::kill(child, SIGKILL);
    });
    EXPECT_EQ(waiter.take(start + 5s), WriterQueue::Turn::Taken);
    EXPECT_LT(Clock::now() - start, 4s);
    killer.join();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
}

// Another connection holds the write lock, without queueing, as a writer of another program
// would.
class WriteLock {
public:
    explicit WriteLock(const fs::path& database) : probe_(database) { probe_.exec("BEGIN IMMEDIATE"); }
    void release() { probe_.exec("COMMIT"); }

private:
    test::SqliteProbe probe_;
};

TEST(WriterQueue, QueuedWritersAllGetInOnceTheLockIsFreedAndTheSideFileMayGo) {
    const test::TempDir dir;
    const fs::path perch = dir.path() / "owlery" / "queue-owl";
    ASSERT_STORE_OK(spool_enqueue_at(perch, "peer", "first"));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "a fresh side file" : "after the side file was deleted");
        WriteLock lock(perch / "spool.db");
        std::array<StoreResult<>, 4> written;
        std::array<std::thread, 4> writers;
        for (std::size_t i = 0; i < writers.size(); ++i)
            writers[i] = std::thread([&, i] { written[i] = spool_enqueue_at(perch, "peer", "queued"); });
        std::this_thread::sleep_for(300ms);
        lock.release();
        for (std::thread& writer : writers) writer.join();
        for (const StoreResult<>& result : written) EXPECT_STORE_OK(result);
        EXPECT_TRUE(fs::exists(WriterQueue::side_file_of(perch / "spool.db")));
        fs::remove(WriterQueue::side_file_of(perch / "spool.db"));
    }
    test::SqliteProbe probe(perch / "spool.db", SQLITE_OPEN_READONLY);
    EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM messages"), 9);
}

// A lock held for 8 s by a writer that does not queue (hung, or of another program): the
// writer holding the turn and the writers asleep behind it each give up with the busy error
// about 5000 ms after they met the lock. The margins are for a loaded machine.
TEST(WriterQueueSlow, EveryQueuedWriterGivesUpFiveSecondsIntoALockHeldLonger) {
    const test::TempDir dir;
    const fs::path perch = dir.path() / "owlery" / "queue-owl";
    ASSERT_STORE_OK(spool_enqueue_at(perch, "peer", "first"));
    WriteLock lock(perch / "spool.db");
    const auto start = Clock::now();
    std::array<StoreResult<>, 3> written;
    std::array<Clock::duration, 3> took{};
    std::array<std::thread, 3> writers;
    for (std::size_t i = 0; i < writers.size(); ++i) {
        writers[i] = std::thread([&, i] {
            const auto began = Clock::now();
            written[i] = spool_enqueue_at(perch, "peer", "refused");
            took[i] = Clock::now() - began;
        });
    }
    for (std::thread& writer : writers) writer.join();
    EXPECT_LT(Clock::now() - start, 8s) << "a writer waited for the lock beyond the bound";
    for (std::size_t i = 0; i < writers.size(); ++i) {
        SCOPED_TRACE("writer " + std::to_string(i));
        ASSERT_FALSE(written[i]);
        EXPECT_EQ(written[i].error().sqlite_primary, SQLITE_BUSY) << written[i].error().describe();
        EXPECT_GE(took[i], 4500ms);
        EXPECT_LT(took[i], 8s);
    }
    lock.release();
    test::SqliteProbe probe(perch / "spool.db", SQLITE_OPEN_READONLY);
    EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM messages"), 1);
}

#else

TEST(WriterQueue, ElsewhereTheQueueIsUnavailable) {
    WriterQueue queue("unused-turn");
    EXPECT_EQ(queue.take(Clock::now()), WriterQueue::Turn::Unavailable);
}

#endif

}  // namespace
}  // namespace qor
