// A writer that meets another connection's write transaction waits for it: it gets in once
// that transaction commits, and fails with SQLite's busy error at about the busy timeout, 5000
// ms, while it is held. On Windows the wait blocks in the system for the WAL writer lock
// (SQLite built with blocking locks); elsewhere the busy handler polls for it.
#include <sqlite3.h>

#ifdef _WIN32
#include "platform/native.h"
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/platform.h"
#include "sqlite/sqlite.h"
#include "support/temp_dir.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view CREATE_TABLE = "CREATE TABLE IF NOT EXISTS t(x)";

SqliteConnection open_store(const fs::path& file) {
    StoreResult<SqliteConnection> db = open_store_database(SqliteFile::of(file).value(), CREATE_TABLE);
    if (!db) ADD_FAILURE() << db.error().describe();
    return db ? std::move(db).value() : SqliteConnection{};
}

// Another connection's insert, on a thread of its own: its result and how long it took.
struct Insert {
    StoreResult<> result;
    Clock::duration took;
};
std::future<Insert> insert_on_thread(SqliteConnection& db) {
    return std::async(std::launch::async, [&db] {
        const auto start = Clock::now();
        StoreResult<> result = sqlite_exec(db.get(), "INSERT INTO t VALUES (2)");
        return Insert{std::move(result), Clock::now() - start};
    });
}

TEST(WriteLockWait, AWriterGetsInOnceTheHoldersTransactionCommits) {
    const test::TempDir temp;
    const fs::path file = temp.path() / "store.db";
    SqliteConnection holder = open_store(file);
    SqliteConnection writer = open_store(file);
    ASSERT_TRUE(holder && writer);
    ASSERT_TRUE(sqlite_exec(holder.get(), "BEGIN IMMEDIATE"));
    ASSERT_TRUE(sqlite_exec(holder.get(), "INSERT INTO t VALUES (1)"));

    std::future<Insert> insert = insert_on_thread(writer);
    EXPECT_EQ(insert.wait_for(300ms), std::future_status::timeout) << "the writer did not wait";
    const auto committed = Clock::now();
    ASSERT_TRUE(sqlite_exec(holder.get(), "COMMIT"));
    ASSERT_EQ(insert.wait_for(20s), std::future_status::ready);
    const Insert done = insert.get();
    ASSERT_TRUE(done.result) << done.result.error().describe();
    EXPECT_LT(Clock::now() - committed, 4000ms) << "the writer got in only at its timeout";
    EXPECT_EQ(single_integer(holder.get(), "SELECT count(*) FROM t").value(), 2);
}

TEST(WriteLockWait, AWriterGivesUpAtAboutTheBusyTimeoutWhileTheLockIsHeld) {
    const test::TempDir temp;
    const fs::path file = temp.path() / "store.db";
    SqliteConnection holder = open_store(file);
    SqliteConnection writer = open_store(file);
    ASSERT_TRUE(holder && writer);
    ASSERT_TRUE(sqlite_exec(holder.get(), "BEGIN IMMEDIATE"));

    std::future<Insert> insert = insert_on_thread(writer);
    ASSERT_EQ(insert.wait_for(60s), std::future_status::ready) << "the writer never gave up";
    const Insert done = insert.get();
    ASSERT_FALSE(done.result);
    EXPECT_EQ(done.result.error().kind, StoreError::Kind::Sqlite);
    EXPECT_EQ(done.result.error().sqlite_primary, SQLITE_BUSY) << done.result.error().describe();
    EXPECT_GE(done.took, 4900ms);
    EXPECT_LT(done.took, 30s);
    ASSERT_TRUE(sqlite_exec(holder.get(), "COMMIT"));
}

#ifdef QOR_SQLITE_BLOCKING_LOCKS
// On Windows the wait above is the system's: the SQLite this build links blocks on the writer
// lock. Under Wine, which never grants a pending lock, the busy handler waits instead, which is
// what the tests above then cover; the system's wait needs a Windows machine.
TEST(WriteLockWait, TheBuildsSqliteBlocksOnTheWriterLockWhereTheSystemGrantsAWaitingLock) {
    EXPECT_EQ(sqlite3_compileoption_used("ENABLE_SETLK_TIMEOUT"), 1);
    const bool under_wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    EXPECT_EQ(platform::pending_file_locks_are_granted(), !under_wine);
}
#endif

}  // namespace
}  // namespace qor
