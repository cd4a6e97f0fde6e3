// Waiting on a locked store: the schedule of the library's busy wait, a waiter that takes the
// lock soon after another connection frees it, and the bound of 5000 ms per lock attempt.
#include "sqlite/busy_wait.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/registry_internal.h"
#include "common/spool_internal.h"
#include "support/test_support.h"
#include "unit/sqlite_probe.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(BusyWait, PausesDoubleFromFiftyMicrosecondsToAMillisecondWithHalfTheirLengthAsJitter) {
    const std::chrono::microseconds bases[] = {50us, 100us, 200us, 400us, 800us, 1000us};
    BusyWait wait(12345);
    const auto start = Clock::now();
    auto shortest_capped = 1000000us;
    auto longest_capped = 0us;
    for (int attempt = 0; attempt < 200; ++attempt) {
        for (int count = 0; count < 40; ++count) {
            const auto base = bases[std::min<std::size_t>(static_cast<std::size_t>(count), std::size(bases) - 1)];
            const auto pause = wait.next_pause(count, start + std::chrono::milliseconds(count));
            ASSERT_TRUE(pause) << "call " << count;
            ASSERT_GE(*pause, base / 2) << "call " << count;
            ASSERT_LE(*pause, base * 3 / 2) << "call " << count;
            if (base == 1000us) {
                shortest_capped = std::min(shortest_capped, *pause);
                longest_capped = std::max(longest_capped, *pause);
            }
        }
    }
    // The jitter spreads the pauses over their whole range, so waiters do not wake in step.
    EXPECT_LT(shortest_capped, 600us);
    EXPECT_GT(longest_capped, 1400us);
}

TEST(BusyWait, GivesUpAtItsFirstCallFiveSecondsOrMoreAfterTheLockAttemptsFirst) {
    struct Case {
        const char* what;
        std::chrono::microseconds last_call_after_first;  // the time of call 1 after call 0
        bool gives_up;
    };
    const Case cases[] = {
        {"just before the bound", 4999999us, false},
        {"at the bound", 5000000us, true},
        {"past the bound", 5000500us, true},
        {"long past it", 60000000us, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BusyWait wait(7);
        const auto first = Clock::now();
        ASSERT_TRUE(wait.next_pause(0, first));
        EXPECT_EQ(wait.next_pause(1, first + c.last_call_after_first).has_value(), !c.gives_up);
    }

    // Each lock attempt (SQLite numbers its calls from 0 again) has a bound of its own.
    BusyWait wait(7);
    const auto first = Clock::now();
    ASSERT_TRUE(wait.next_pause(0, first));
    ASSERT_FALSE(wait.next_pause(300, first + 5s));
    ASSERT_TRUE(wait.next_pause(0, first + 6s));
    EXPECT_TRUE(wait.next_pause(1, first + 10999ms));
    EXPECT_FALSE(wait.next_pause(2, first + 11s));
}

TEST(BusyWait, ADeadlineEndsTheWaitEarlierUntilItIsCleared) {
    BusyWait wait(7);
    const auto first = Clock::now();
    wait.set_deadline(first + 2s);
    ASSERT_TRUE(wait.next_pause(0, first));
    EXPECT_TRUE(wait.next_pause(1, first + 1999ms));
    EXPECT_FALSE(wait.next_pause(2, first + 2s));
    wait.set_deadline(std::nullopt);
    EXPECT_TRUE(wait.next_pause(0, first + 3s));
    EXPECT_TRUE(wait.next_pause(1, first + 7999ms));
}

// Another connection holds the write lock of a database, as an agent's write would, from
// construction until release.
class WriteLock {
public:
    explicit WriteLock(const fs::path& database) : probe_(database) { probe_.exec("BEGIN IMMEDIATE"); }
    void release() { probe_.exec("COMMIT"); }

private:
    test::SqliteProbe probe_;
};

// A write of one of the stores that needs the write lock; false with error set on failure.
struct StoreWrite {
    const char* what;
    fs::path database;
    std::function<StoreResult<>()> write;
};

std::vector<StoreWrite> store_writes(const fs::path& root) {
    const fs::path perch = root / "owlery" / "busy-owl";
    const fs::path owlery = root / "owlery";
    return {
        {"spool enqueue", perch / "spool.db", [perch] { return spool_enqueue_at(perch, "peer", "body"); }},
        {"registry removal", owlery / ".registry", [owlery] { return remove_agent("busy-owl", owlery); }},
    };
}

// SQLite's own handler would be sleeping 100 ms at a time by then and look again only about
// 48 ms after the release; the library's looks again within about a millisecond. The bound is
// generous for a loaded machine; the best of three trials is judged.
TEST(BusyWait, AWaiterTakesTheLockSoonAfterAnotherConnectionFreesIt) {
    const test::TempDir dir;
    for (const StoreWrite& store : store_writes(dir.path())) {
        SCOPED_TRACE(store.what);
        ASSERT_STORE_OK(store.write());  // the store exists, in WAL mode
        auto best = Clock::duration::max();
        for (int trial = 0; trial < 3; ++trial) {
            WriteLock lock(store.database);
            StoreResult<> written;
            Clock::time_point done;
            const auto start = Clock::now();
            std::thread writer([&] {
                written = store.write();
                done = Clock::now();
            });
            std::this_thread::sleep_until(start + 480ms);
            lock.release();
            const auto released = Clock::now();
            writer.join();
            EXPECT_STORE_OK(written);
            best = std::min(best, done - released);
        }
        EXPECT_LT(best, 30ms) << std::chrono::duration_cast<std::chrono::microseconds>(best).count() << " µs";
    }
}

// A lock held for 7 s: the write fails with the busy error after the bound of 5000 ms, well
// before the lock is freed. The margins are for a loaded machine.
TEST(BusyWaitSlow, AWriteGivesUpFiveSecondsIntoALockHeldLonger) {
    const test::TempDir dir;
    const StoreWrite store = store_writes(dir.path()).front();
    ASSERT_STORE_OK(store.write());
    WriteLock lock(store.database);
    const auto start = Clock::now();
    std::thread holder([&] {
        std::this_thread::sleep_until(start + 7s);
        lock.release();
    });
    const StoreResult<> written = store.write();
    const auto took = Clock::now() - start;
    holder.join();
    ASSERT_FALSE(written) << "the write waited for the lock beyond the bound";
    EXPECT_EQ(written.error().sqlite_primary, SQLITE_BUSY) << written.error().describe();
    EXPECT_GE(took, 4500ms);
    EXPECT_LT(took, 9000ms);
    test::SqliteProbe probe(store.database, SQLITE_OPEN_READONLY);
    EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM messages"), 1);
}

}  // namespace
}  // namespace qor
