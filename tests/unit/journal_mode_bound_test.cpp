// The switch of a store to WAL ends within the busy timeout, 5000 ms from the open, even when
// another process holds the database and SQLite's own busy wait runs inside a retry.
//
// POSIX only: the holder is a forked child with a connection of its own.
#ifndef _WIN32

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include <qor/delivery.h>
#include <qor/owlery.h>

#include "platform/native.h"
#include "support/store_schemas.h"
#include "support/test_support.h"
#include "unit/sqlite_probe.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A forked child that holds a database the way a busy agent would, killed and reaped when the
// object goes, whatever it is doing then.
class LockHolder {
public:
    // Starts the child, which opens path, runs each transaction start for its time (ending it
    // with COMMIT before the next) and writes one byte to the parent once the first holds.
    LockHolder(const fs::path& path, std::vector<std::pair<const char*, std::chrono::milliseconds>> holds) {
        int ends[2];
        if (::pipe(ends) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ends[0]);
            ::_exit(hold(path, holds, ends[1]));
        }
        ::close(ends[1]);
        if (pid_ < 0) {
            ::close(ends[0]);
            ADD_FAILURE() << "fork failed";
            return;
        }
        char ready = 0;
        const ssize_t got = platform::retry_on_eintr([&] { return ::read(ends[0], &ready, 1); });
        ::close(ends[0]);
        holding_ = got == 1;
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    ~LockHolder() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        platform::retry_on_eintr([&] { return ::waitpid(pid_, nullptr, 0); });
    }

    bool holding() const noexcept { return holding_; }

private:
    // The child's body; its exit code says which step failed.
    static int hold(const fs::path& path, const std::vector<std::pair<const char*, std::chrono::milliseconds>>& holds,
                    int ready_fd) {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 10;
        sqlite3_busy_timeout(db, 5000);
        bool first = true;
        for (const auto& [begin, duration] : holds) {
            if (sqlite3_exec(db, begin, nullptr, nullptr, nullptr) != SQLITE_OK) return 11;
            if (first && ::write(ready_fd, "r", 1) != 1) return 12;
            first = false;
            std::this_thread::sleep_for(duration);
            if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return 13;
        }
        sqlite3_close(db);
        return 0;
    }

    pid_t pid_ = -1;
    bool holding_ = false;
};

// A registry still in the rollback journal, held by another process first for writing and then
// exclusively: the router's registry open gives up within the bound and the message is spooled.
TEST(JournalModeBoundSlow, ARegistryHeldByAnotherProcessCostsADeliveryAtMostTheBusyTimeout) {
    const test::TempHome home;
    const fs::path owlery = owlery_dir();
    const fs::path registry = owlery / ".registry";
    {
        test::SqliteProbe setup(registry);
        setup.exec("PRAGMA journal_mode=DELETE");
        setup.exec(test::AGENTS_TABLE_SQL);
    }
    const LockHolder holder(registry, {{"BEGIN IMMEDIATE", 4500ms}, {"BEGIN EXCLUSIVE", 12000ms}});
    ASSERT_TRUE(holder.holding());

    const auto start = std::chrono::steady_clock::now();
    deliver_message("render-owl", "vantil-sync-prompt", "held");
    const auto took = std::chrono::steady_clock::now() - start;

    // 5000 ms is the bound; the margin is for a loaded machine, well short of the 9.5 s that
    // a retry waiting out a fresh busy timeout near the deadline would take.
    EXPECT_LT(took, 7000ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_GE(took, 4000ms) << "the registry was not held as long as meant";
    test::SqliteProbe spool(owlery / "render-owl" / "spool.db");
    EXPECT_EQ(spool.text("SELECT body FROM messages"), "held");
}

}  // namespace
}  // namespace qor

#endif  // _WIN32
