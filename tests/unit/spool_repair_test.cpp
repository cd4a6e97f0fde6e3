// The way back from a broken spool: for each way a spool breaks, the inbox keeps receiving
// live, the repair keeps the broken files byte for byte, saves exactly the rows that SQLite's
// recovery can read (counted against the rows written and the pages they were written on),
// starts new ids above the old highest and leaves the marker matching the waiting rows. A
// healthy spool is left as it is, and a spool held by another connection is not touched.
#include <qor/spool_repair.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <qor/agent_listener.h>
#include <qor/delivery.h>
#include <qor/spool.h>

#include "common/spool_internal.h"
#include "common/spool_repair_internal.h"
#include "support/test_support.h"
#include "unit/listener_test_support.h"
#include "unit/sqlite_probe.h"

#ifdef QOR_SQLITE_RECOVER
// dbdata.c, built with SQLite's recovery: the sqlite_dbdata and sqlite_dbptr tables, which read
// every cell of every b-tree page as it lies in the file.
extern "C" int sqlite3_dbdata_init(sqlite3* db, char** error, const sqlite3_api_routines* api);
#endif

namespace qor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::SqliteProbe;

constexpr std::string_view OWL = "repair-owl";
constexpr int ROWS = 240;
constexpr int TAKEN = 40;  // the first rows, delivered before the damage
constexpr std::int64_t PAGE_SIZE = 4096;

// Every column of a row, as its exact bytes: the spool's own and any another program added.
using Row = std::vector<std::optional<std::string>>;
constexpr const char* EVERY_COLUMN = "SELECT * FROM messages ORDER BY id";

std::string body_of(int i) {
    return "message " + std::to_string(i) + " " + std::string(300 + i % 7, static_cast<char>('a' + i % 26));
}

std::map<std::int64_t, Row> rows_of(const fs::path& db) {
    SqliteProbe probe(db, SQLITE_OPEN_READONLY);
    std::map<std::int64_t, Row> rows;
    for (Row& row : probe.rows(EVERY_COLUMN)) rows[std::stoll(*row[0])] = std::move(row);
    return rows;
}

std::string bytes_of(const fs::path& file) { return test::read_file(file); }
void write_bytes(const fs::path& file, const std::string& bytes) { test::write_file(file, bytes); }

// Which leaf pages of the messages tree keep their rows readable after the damage.
using Survives = std::function<bool(std::int64_t page)>;
using LeafPages = std::map<std::int64_t, std::int64_t>;  // row id -> the leaf page that holds it

// A broken spool: what is done to the healthy one, and which of the rows written recovery must
// give back, told from the page each row was written on.
struct BrokenSpool {
    const char* name;
    // Breaks the spool at db; says which pages still hold their rows.
    std::function<Survives(const fs::path& db, const LeafPages& pages)> damage;
    std::uint64_t unplaced;  // rows recovery reads that belong in no spool
};

class SpoolRepairTest : public ::testing::TestWithParam<BrokenSpool> {
protected:
    fs::path perch() const { return home_.path() / "owlery" / std::string(OWL); }
    fs::path spool() const { return perch() / "spool.db"; }
    fs::path marker() const { return perch() / ".has-messages"; }

    void write_messages() {
        for (int i = 1; i <= ROWS; ++i)
            ASSERT_STORE_OK(spool_enqueue(OWL, "sender-" + std::to_string(i % 3), body_of(i)));
        const StoreResult<std::vector<SpoolMessage>> taken = spool_take(OWL, TAKEN);
        ASSERT_STORE_OK(taken);
        ASSERT_EQ(taken->size(), static_cast<std::size_t>(TAKEN));
        // A column of another program's, added as migrations add theirs: the repair keeps it.
        SqliteProbe(spool()).exec(
            "ALTER TABLE messages ADD COLUMN annotation TEXT NOT NULL DEFAULT '';"
            "UPDATE messages SET annotation = 'note ' || (id * 7)");
    }

    // The leaf page of the messages tree that holds each row, as the file's bytes say.
    std::map<std::int64_t, std::int64_t> leaf_pages() const {
        std::map<std::int64_t, std::int64_t> pages;
#ifdef QOR_SQLITE_RECOVER
        SqliteProbe probe(spool(), SQLITE_OPEN_READONLY);
        EXPECT_EQ(sqlite3_dbdata_init(probe.get(), nullptr, nullptr), SQLITE_OK);
        const auto found = probe.rows(
            "WITH RECURSIVE tree(pgno) AS (SELECT rootpage FROM sqlite_schema WHERE name = 'messages' "
            "UNION SELECT child FROM sqlite_dbptr JOIN tree USING (pgno)) "
            "SELECT pgno, value FROM sqlite_dbdata WHERE field = -1 AND pgno IN tree "
            "AND pgno NOT IN (SELECT pgno FROM sqlite_dbptr)");
        for (const Row& row : found) pages[std::stoll(*row[1])] = std::stoll(*row[0]);
#endif
        return pages;
    }

    // Runs an inbox on the broken spool: it hands out what SQLite can still read of it, reports
    // the fault once, naming the file, and then says nothing more while it keeps receiving a
    // message sent live.
    void expect_inbox_keeps_receiving() {
        ListenerResult<Inbox> opened = Inbox::open(OWL, test::quick_close());
        ASSERT_TRUE(opened) << opened.error().describe();
        Inbox& inbox = opened.value();
        std::vector<std::string> reports;
        for (int call = 0; call < ROWS + 8 && reports.empty(); ++call) {
            ListenerResult<std::optional<InboxMessage>> next = inbox.next(100ms);
            if (!next) reports.push_back(next.error().describe());
        }
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(reports[0].find(spool().string()), std::string::npos) << reports[0];
        EXPECT_NE(reports[0].find("qor spool repair repair-owl"), std::string::npos) << reports[0];

        // The sender gets no receipt and tries the spool itself: it runs apart.
        std::thread sender([] { ignore_result(deliver_message_reporting(OWL, "live-sender", "live body"), "see above"); });
        std::optional<InboxMessage> live;
        for (int call = 0; call < 20 && !live; ++call) {
            ListenerResult<std::optional<InboxMessage>> next = inbox.next(500ms);
            EXPECT_TRUE(next) << "reported again within the slow rate: " << next.error().describe();
            if (next && next.value() && next.value()->body == "live body") live = std::move(next.value());
        }
        sender.join();
        ASSERT_TRUE(live);
        EXPECT_EQ(live->route, DeliveryRoute::Live);
        EXPECT_EQ(live->from_id, "live-sender");
        EXPECT_FALSE(live->spool_id);
        ASSERT_TRUE(inbox.close());
    }

private:
    test::TempHome home_;
};

TEST_P(SpoolRepairTest, KeepsTheBrokenFilesAndSavesEveryRowRecoveryCanRead) {
#ifndef QOR_SQLITE_RECOVER
    GTEST_SKIP() << "this build's SQLite has no recovery extension";
#endif
    const BrokenSpool& broken = GetParam();
    write_messages();
    const std::map<std::int64_t, Row> written = rows_of(spool());
    ASSERT_EQ(written.size(), static_cast<std::size_t>(ROWS));
    ASSERT_EQ(written.begin()->second.size(), 12u) << "the seven columns of the spool, the four the take added and the annotation";
    const LeafPages pages = leaf_pages();
    ASSERT_EQ(pages.size(), written.size());
    const Survives survives = broken.damage(spool(), pages);
    std::map<std::string, std::string> before;
    for (const char* suffix : {"", "-wal", "-shm"})
        if (fs::exists(spool().string() + suffix)) before[suffix] = bytes_of(spool().string() + suffix);

    expect_inbox_keeps_receiving();
    // The live message may have gone into what SQLite could still write: the repair is shown
    // on the files as the damage left them.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(spool().string() + suffix);
    for (const auto& [suffix, bytes] : before) write_bytes(spool().string() + suffix, bytes);

    const StoreResult<SpoolRepair> repaired = spool_repair(OWL);
    ASSERT_STORE_OK(repaired);
    const SpoolRepair& report = repaired.value();
    EXPECT_EQ(report.outcome, SpoolRepair::Outcome::Repaired);
    EXPECT_FALSE(report.fault.empty());

    // Every file kept, byte for byte, under one name beside the spool; private.
    ASSERT_EQ(report.set_aside.size(), before.size());
    const std::string aside = report.set_aside.front().string();
    EXPECT_EQ(report.set_aside.front().parent_path(), perch());
    EXPECT_TRUE(report.set_aside.front().filename().string().starts_with("spool.db.broken-")) << aside;
    for (const auto& [suffix, bytes] : before) {
        EXPECT_EQ(bytes_of(aside + suffix), bytes) << suffix;
#ifndef _WIN32
        EXPECT_EQ(fs::status(aside + suffix).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
#endif
    }

    // Exactly the rows recovery can read, each as it was written.
    std::map<std::int64_t, Row> expected;
    for (const auto& [id, row] : written)
        if (survives(pages.at(id))) expected[id] = row;
    EXPECT_EQ(rows_of(spool()), expected);
    EXPECT_EQ(report.saved, expected.size());
    std::uint64_t waiting = 0;
    for (const auto& [id, row] : expected) waiting += *row[5] == "0" ? 1 : 0;  // delivered
    EXPECT_EQ(report.waiting, waiting);
    EXPECT_EQ(report.unplaced, broken.unplaced);
    EXPECT_EQ(fs::exists(marker()), waiting > 0);

    // No id is used twice: a new message goes above every id the broken spool had.
    const std::int64_t highest = expected.empty() ? 0 : expected.rbegin()->first;
    EXPECT_GE(report.highest_id, highest);
    const StoreResult<std::int64_t> next = spool_insert_at(perch(), "after", "after the repair");
    ASSERT_STORE_OK(next);
    EXPECT_GT(next.value(), report.highest_id);
    EXPECT_EQ(report.absent_ids, static_cast<std::uint64_t>(report.highest_id) - expected.size());

    // Repaired once, the spool is healthy: a second repair changes nothing.
    const StoreResult<SpoolRepair> again = spool_repair(OWL);
    ASSERT_STORE_OK(again);
    EXPECT_EQ(again->outcome, SpoolRepair::Outcome::Healthy);
}

INSTANTIATE_TEST_SUITE_P(
    Broken, SpoolRepairTest,
    ::testing::Values(
        // Text where the database was, with a -wal and -shm of other bytes beside it: nothing is
        // a row, and every file goes aside together.
        BrokenSpool{"NotADatabase",
                    [](const fs::path& db, const LeafPages&) -> Survives {
                        write_bytes(db, std::string(16384, 'x'));
                        write_bytes(db.string() + "-wal", "left by a crash");
                        write_bytes(db.string() + "-shm", std::string(32768, '\0'));
                        return [](std::int64_t) { return false; };
                    },
                    0},
        // The second half of the file gone: the rows on the pages before the cut come back.
        BrokenSpool{"Truncated",
                    [](const fs::path& db, const LeafPages&) -> Survives {
                        const std::int64_t kept = static_cast<std::int64_t>(fs::file_size(db)) / PAGE_SIZE / 2;
                        fs::resize_file(db, static_cast<std::uintmax_t>(kept * PAGE_SIZE));
                        return [kept](std::int64_t page) { return page <= kept; };
                    },
                    0},
        // One leaf page of the messages tree overwritten: every row but the ones on it comes back.
        BrokenSpool{"PageOverwritten",
                    [](const fs::path& db, const LeafPages& pages) -> Survives {
                        const std::int64_t overwritten = pages.at(ROWS / 2);
                        std::string bytes = test::read_file(db);
                        bytes.replace(static_cast<std::size_t>((overwritten - 1) * PAGE_SIZE),
                                      static_cast<std::size_t>(PAGE_SIZE), std::string(PAGE_SIZE, 'Q'));
                        write_bytes(db, bytes);
                        return [overwritten](std::int64_t page) { return page != overwritten; };
                    },
                    0},
        // A database whose messages table is another program's: its rows are no messages.
        BrokenSpool{"WrongTable",
                    [](const fs::path& db, const LeafPages&) -> Survives {
                        fs::remove(db);
                        SqliteProbe(db).exec(
                            "CREATE TABLE messages (note TEXT);"
                            "INSERT INTO messages VALUES ('a'), ('b'), ('c'), ('d'), ('e')");
                        return [](std::int64_t) { return false; };
                    },
                    5}),
    [](const ::testing::TestParamInfo<BrokenSpool>& broken) { return std::string(broken.param.name); });

// The spool as the other tests leave it alone, in a home of its own.
class SpoolRepairSpareTest : public ::testing::Test {
protected:
    fs::path perch() const { return home_.path() / "owlery" / std::string(OWL); }
    fs::path spool() const { return perch() / "spool.db"; }

    std::vector<std::string> perch_listing() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(perch())) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    test::TempHome home_;
};

TEST_F(SpoolRepairSpareTest, LeavesAMissingSpoolMissingAndAHealthyOneAsItIs) {
    const StoreResult<SpoolRepair> missing = spool_repair(OWL);
    ASSERT_STORE_OK(missing);
    EXPECT_EQ(missing->outcome, SpoolRepair::Outcome::NoSpool);
    EXPECT_FALSE(fs::exists(perch()));

    ASSERT_STORE_OK(spool_enqueue(OWL, "sender", "healthy"));
    const std::string bytes = bytes_of(spool());
    const std::vector<std::string> listed = perch_listing();
    const StoreResult<SpoolRepair> healthy = spool_repair(OWL);
    ASSERT_STORE_OK(healthy);
    EXPECT_EQ(healthy->outcome, SpoolRepair::Outcome::Healthy);
    EXPECT_TRUE(healthy->set_aside.empty());
    EXPECT_EQ(bytes_of(spool()), bytes);
    EXPECT_EQ(perch_listing(), listed);
}

TEST_F(SpoolRepairSpareTest, RefusesASpoolThatAConnectionHoldsAndChangesNothing) {
#ifndef QOR_SQLITE_RECOVER
    GTEST_SKIP() << "this build's SQLite has no recovery extension";
#endif
    fs::create_directories(perch());
    SqliteProbe holder(spool());
    holder.exec("PRAGMA journal_mode=WAL; CREATE TABLE messages (note TEXT); INSERT INTO messages VALUES ('held');"
                "PRAGMA wal_checkpoint(TRUNCATE)");
    // A connection in WAL mode holds its shared lock for as long as it is open.
    EXPECT_EQ(holder.integer("SELECT count(*) FROM messages"), 1);
    const std::vector<std::string> listed = perch_listing();
    const StoreResult<SpoolRepair> refused = spool_repair(OWL);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().sqlite_primary, SQLITE_BUSY) << refused.error().describe();
    EXPECT_NE(refused.error().message.find("held by another process"), std::string::npos) << refused.error().describe();
    EXPECT_EQ(perch_listing(), listed);
    EXPECT_EQ(holder.integer("SELECT count(*) FROM messages"), 1);
}

TEST_F(SpoolRepairSpareTest, NeverOverwritesAFileSetAsideBefore) {
#ifndef QOR_SQLITE_RECOVER
    GTEST_SKIP() << "this build's SQLite has no recovery extension";
#endif
    fs::create_directories(perch());
    std::set<std::string> asides;
    for (const char* bytes : {"first broken spool", "second broken spool", "third broken spool"}) {
        write_bytes(spool(), std::string(4096, bytes[0]) + bytes);
        const StoreResult<SpoolRepair> repaired = spool_repair(OWL);
        ASSERT_STORE_OK(repaired);
        ASSERT_EQ(repaired->set_aside.size(), 1u);
        EXPECT_EQ(bytes_of(repaired->set_aside.front()), std::string(4096, bytes[0]) + bytes);
        asides.insert(repaired->set_aside.front().string());
        fs::remove(spool());
    }
    // Within one second the names differ by their -N.
    EXPECT_EQ(asides.size(), 3u);
    for (const std::string& aside : asides) EXPECT_TRUE(fs::exists(aside)) << aside;
}

}  // namespace
}  // namespace qor
