// The spool's queue: a table of one queue's life (send, lease, lease expiry, ack, defer with
// a delay, attempts to the dead letter, revive, delete, time to live, purge by rule) with the
// depth and the hand-out at every step, at times the test chooses; the marker through it all;
// and a peer that knows only the sending side's statements, written against the SQLite C API,
// enqueuing into and reading a spool before and after the agent side's columns came.
#include "common/spool_internal.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <qor/delivery.h>

#include "support/store_schemas.h"
#include "support/test_support.h"
#include "unit/sqlite_probe.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using test::SqliteProbe;
using Ids = std::vector<std::int64_t>;
using Rows = std::vector<std::vector<std::optional<std::string>>>;

// The public calls name the queue by this string, while the _at calls take the directory that
// perch() builds from it. Both must lead to the same spool, because the tests write through one
// kind of call and check through the other.
constexpr std::string_view OWL = "queue-owl";

// Keeps the order of the messages, so a comparison with an Ids list checks the order of the
// hand-out as well as which rows came.
Ids ids_of(const std::vector<SpoolMessage>& messages) {
    Ids ids;
    for (const SpoolMessage& message : messages) ids.push_back(message.id);
    return ids;
}

Ids ids_of(const std::vector<QueuedMessage>& messages) {
    Ids ids;
    for (const QueuedMessage& message : messages) ids.push_back(message.message.id);
    return ids;
}

// Each test gets a home of its own, so ids start at 1 in every test and the literal ids in the
// expectations hold. The helpers that take a time pass it on unchanged, which lets a test step
// over a lease or a delay without waiting.
class SpoolQueueTest : public ::testing::Test {
protected:
    const fs::path& home_path() const { return home_.path(); }
    fs::path perch() const { return home_.path() / "owlery" / std::string(OWL); }
    fs::path database() const { return perch() / "spool.db"; }
    bool marker_there() const { return fs::exists(perch() / ".has-messages"); }

    // Opens a new read-only connection for each query, so it sees what is committed to the file
    // and cannot alter it. Values come back as text, which is why the expectations compare numbers
    // as strings such as "1".
    Rows stored(const std::string& sql) {
        SqliteProbe probe(database(), SQLITE_OPEN_READONLY);
        return probe.rows(sql);
    }

    // A failed read is recorded as a test failure and gives an all-zero depth, so the test goes on
    // without reaching for a value that is not there.
    SpoolDepth depth_at(std::int64_t now) {
        const StoreResult<SpoolDepth> depth = spool_depth_at(perch(), now);
        EXPECT_STORE_OK(depth);
        return depth ? depth.value() : SpoolDepth{};
    }

    // The limit of 100 is far above the handful of rows a test here writes, so it cuts nothing off
    // the list.
    Ids pending_at(std::int64_t now) {
        const StoreResult<std::vector<SpoolMessage>> pending = spool_pending_at(perch(), 100, now);
        EXPECT_STORE_OK(pending);
        return pending ? ids_of(pending.value()) : Ids{};
    }

    // Takes now before limit, whereas spool_lease_at takes limit before now. All of these are
    // integers, so swapped arguments would compile.
    Ids lease_at(std::int64_t now, std::size_t limit, std::int64_t seconds, std::int64_t max_attempts) {
        const StoreResult<std::vector<QueuedMessage>> leased = spool_lease_at(perch(), limit, now, seconds,
                                                                              max_attempts);
        EXPECT_STORE_OK(leased);
        return leased ? ids_of(leased.value()) : Ids{};
    }

    // Unwraps the count of rows a write changed. A failed call also gives 0, but it has failed the
    // test by then, so an expected 0 cannot hide an error.
    std::uint64_t changed(const StoreResult<std::uint64_t>& result) {
        EXPECT_STORE_OK(result);
        return result ? result.value() : 0;
    }

private:
    test::TempHome home_;
};

// One step of the life: what it does at now (offset from the start), then the depth, the
// rows pending and whether the marker is there.
struct LifeStep {
    const char* name;
    // Seconds after the start of the test. Steps may share a time, but none goes back.
    std::int64_t at;
    // Empty in the steps where only time passes: these show that a lease or a delay ends by the
    // clock alone, with no write in between.
    std::function<void(std::int64_t now)> act;
    SpoolDepth depth;  // waiting, leased, deferred, dead
    Ids pending;
    // Expected while a row waits, is leased or is deferred. A dead letter alone does not keep the
    // marker, as the step that takes everything else shows.
    bool marker;
};

// The steps share one spool and run in order, each starting from the rows the one before left. A
// step added, moved or retimed therefore changes what the later ones must expect.
TEST_F(SpoolQueueTest, OneQueueFromSendToPurgeWithItsDepthAtEveryStep) {
    // Taken from the real clock before the first insert, because the inserts are given no time of
    // their own. Each row is thus created at t0 or slightly later, and the offsets are counted
    // from there.
    const std::int64_t t0 = spool_now_secs();
    // Row 3 uses up this limit: it is leased at 100, 200 and 300, each time for 10 s, so each
    // lease has run out before the next. The lease at 400 finds it with no attempt left, sets it
    // aside and hands out row 4 in the same call, so the dead row does not use up the limit of
    // one.
    constexpr std::int64_t MAX = 3;  // attempts before a message is set aside
    const Ids no_ids;
    const LifeStep steps[] = {
        {"send four, the fourth with a time to live of 5000 s",
         0,
         [&](std::int64_t) {
             // Literal bodies: g++ 12 at -O3 warns falsely (-Wrestrict) on "m" + std::to_string(i).
             for (const char* body : {"m1", "m2", "m3"}) ASSERT_STORE_OK(spool_insert_at(perch(), "peer", body));
             // The 5000 s outlast the last step at 411, so this row behaves like the others
             // throughout the table.
             ASSERT_STORE_OK(spool_insert_at(perch(), "peer", "m4", 5000));
         },
         {4, 0, 0, 0},
         {1, 2, 3, 4},
         true},
        {"a lease of 30 s on two",
         0,
         [&](std::int64_t now) {
             // Leases the two lowest ids until t0 + 30. The next two steps only move the clock: at
             // 29 both are still leased, at 30 both wait, so a lease is over in the very second it
             // names.
             EXPECT_EQ(lease_at(now, 2, 30, MAX), (Ids{1, 2}));
         },
         {2, 2, 0, 0},
         {3, 4},
         true},
        {"still leased one second before the end", 29, [](std::int64_t) {}, {2, 2, 0, 0}, {3, 4}, true},
        {"the lease runs out: both wait again", 30, [](std::int64_t) {}, {4, 0, 0, 0}, {1, 2, 3, 4}, true},
        {"ack the first",
         30,
         [&](std::int64_t now) { EXPECT_EQ(changed(spool_ack_at(perch(), Ids{1}, now)), 1u); },
         {3, 0, 0, 0},
         {2, 3, 4},
         true},
        {"defer the second for 60 s",
         30,
         [&](std::int64_t now) { EXPECT_EQ(changed(spool_defer_for_at(perch(), Ids{2}, now, 60, MAX)), 1u); },
         {2, 0, 1, 0},
         {3, 4},
         true},
        {"its delay runs out: it waits again, after those never deferred",
         90,
         [](std::int64_t) {},
         {3, 0, 0, 0},
         {3, 4, 2},
         true},
        {"the third leased and let run out, attempt 1",
         100,
         [&](std::int64_t now) { EXPECT_EQ(lease_at(now, 1, 10, MAX), (Ids{3})); },
         {2, 1, 0, 0},
         {4, 2},
         true},
        {"attempt 2",
         200,
         [&](std::int64_t now) { EXPECT_EQ(lease_at(now, 1, 10, MAX), (Ids{3})); },
         {2, 1, 0, 0},
         {4, 2},
         true},
        {"attempt 3, the last",
         300,
         [&](std::int64_t now) { EXPECT_EQ(lease_at(now, 1, 10, MAX), (Ids{3})); },
         {2, 1, 0, 0},
         {4, 2},
         true},
        {"the next hand-out sets it aside as a dead letter and gives the next one",
         400,
         [&](std::int64_t now) { EXPECT_EQ(lease_at(now, 1, 10, MAX), (Ids{4})); },
         {1, 1, 0, 1},
         {2},
         true},
        {"the dead letter is never taken",
         411,
         [&](std::int64_t now) {
             // Row 4 was leased at 400 for 10 s, so at 411 it waits again and can be taken. Row 2
             // comes after it despite the lower id, because it was deferred once.
             const StoreResult<std::vector<SpoolMessage>> taken = spool_take_at(perch(), 100, now);
             ASSERT_STORE_OK(taken);
             EXPECT_EQ(ids_of(taken.value()), (Ids{4, 2}));
         },
         {0, 0, 0, 1},
         no_ids,
         false},
        {"revived, it waits again with its attempts at 0",
         411,
         [&](std::int64_t) {
             // Row 4 was delivered by the take before, so only the dead row 3 is revived and the
             // count is 1, not 2.
             EXPECT_EQ(changed(spool_revive_at(perch(), Ids{3, 4})), 1u);
         },
         {1, 0, 0, 0},
         {3},
         true},
        {"deleted, it is gone",
         411,
         [&](std::int64_t now) {
             EXPECT_EQ(changed(spool_delete_at(perch(), 3, now)), 1u);
             // Deleting an id that is gone is no error; it just changes no row.
             EXPECT_EQ(changed(spool_delete_at(perch(), 3, now)), 0u);
         },
         {0, 0, 0, 0},
         no_ids,
         false},
    };
    for (const LifeStep& step : steps) {
        SCOPED_TRACE(step.name);
        const std::int64_t now = t0 + step.at;
        // An ASSERT that fails inside act leaves only that lambda, so the three checks below still
        // run for the step.
        step.act(now);
        EXPECT_EQ(depth_at(now), step.depth);
        EXPECT_EQ(pending_at(now), step.pending);
        EXPECT_EQ(marker_there(), step.marker);
    }
    // Row 3 is missing because a delete removes the row, while acked and taken rows stay, marked
    // as delivered. Each of the others was leased once: the defer of row 2 after its lease ran out
    // and the take of row 4 added no attempt.
    EXPECT_EQ(stored("SELECT id, attempts FROM messages ORDER BY id"), (Rows{{"1", "1"}, {"2", "1"}, {"4", "1"}}));

    // A time to live runs out.
    ASSERT_STORE_OK(spool_insert_at(perch(), "peer", "m5", 100));
    ASSERT_STORE_OK(spool_insert_at(perch(), "peer", "m6"));
    // Row 5 was created at t0 or later with 100 s to live, so at t0 + 99 it must still wait. At t0
    // + 500 it no longer counts, although its row stays in the table until the purge.
    EXPECT_EQ(depth_at(t0 + 99), (SpoolDepth{2, 0, 0, 0}));
    EXPECT_EQ(pending_at(t0 + 500), (Ids{6}));
    EXPECT_EQ(depth_at(t0 + 500), (SpoolDepth{1, 0, 0, 0}));
    // One dead letter again, by defers of a row never leased.
    for (int i = 0; i < MAX; ++i) EXPECT_EQ(changed(spool_defer_for_at(perch(), Ids{6}, t0 + 500, 0, MAX)), 1u);
    // With no lease before it, each defer counts an attempt itself: 1, 2, then 3, which reaches
    // MAX and sets the row aside. That last defer still reports one changed row; only this fourth
    // one reports none.
    EXPECT_EQ(changed(spool_defer_for_at(perch(), Ids{6}, t0 + 500, 0, MAX)), 0u) << "a dead letter is not deferred";
    EXPECT_EQ(depth_at(t0 + 500), (SpoolDepth{0, 0, 0, 1}));

    // Purge by rule, one rule at a time: rows 1, 2 and 4 are delivered, 5 expired, 6 dead.
    EXPECT_EQ(changed(spool_purge_by_at(perch(), {}, t0 + 500)), 0u);
    // Empty rules have just purged nothing, so a kind of row goes only when its flag is set. The
    // counts 1, 1 and 3 show that no rule reaches into another's rows.
    EXPECT_EQ(changed(spool_purge_by_at(perch(), {.dead = true}, t0 + 500)), 1u);
    EXPECT_EQ(changed(spool_purge_by_at(perch(), {.expired = true}, t0 + 500)), 1u);
    EXPECT_EQ(stored("SELECT id FROM messages ORDER BY id"), (Rows{{"1"}, {"2"}, {"4"}}));
    EXPECT_EQ(changed(spool_purge_by_at(perch(), {.delivered = true}, t0 + 500)), 3u);
    EXPECT_EQ(stored("SELECT count(*) FROM messages"), (Rows{{"0"}}));
}

TEST_F(SpoolQueueTest, TheDefaultLimitIsTenAttemptsAndTheDeadAreListedWithTheirState) {
    ASSERT_STORE_OK(spool_enqueue(OWL, "peer", "cannot be handled"));
    const std::array<std::int64_t, 1> one{1};
    // Stops one short of the limit: with a limit of ten, nine defers leave the row waiting and the
    // tenth, after the loop, sets it aside. The delay of 0 s makes it wait again at once, so it
    // never shows as deferred.
    for (int i = 1; i < DEFAULT_MAX_ATTEMPTS; ++i) {
        ASSERT_EQ(changed(spool_defer_for(OWL, one, std::chrono::seconds(0))), 1u);
        ASSERT_EQ(spool_depth(OWL).value(), (SpoolDepth{1, 0, 0, 0})) << "after defer " << i;
    }
    ASSERT_EQ(changed(spool_defer_for(OWL, one, std::chrono::seconds(0))), 1u);
    EXPECT_EQ(spool_depth(OWL).value(), (SpoolDepth{0, 0, 0, 1}));
    EXPECT_TRUE(spool_pending(OWL, 10).value().empty());
    EXPECT_TRUE(spool_take(OWL, 10).value().empty());
    const StoreResult<std::vector<QueuedMessage>> dead = spool_dead(OWL, 10);
    ASSERT_STORE_OK(dead);
    // Must stop the test on a mismatch, since the lines below index the first element.
    ASSERT_EQ(dead.value().size(), 1u);
    EXPECT_EQ(dead.value()[0].message.body, "cannot be handled");
    EXPECT_EQ(dead.value()[0].attempts, DEFAULT_MAX_ATTEMPTS);
    // Zero stands for a row that is not dead; it is also the column's default.
    EXPECT_NE(dead.value()[0].dead_at, 0);
    // Purge keeps what it always kept: only delivered and expired rows go.
    EXPECT_EQ(changed(spool_purge(OWL)), 0u);
    EXPECT_EQ(changed(spool_revive(OWL, one)), 1u);
    // The lease succeeds only because the revive set the attempts back to 0. With the count still
    // at the limit, this hand-out would set the row aside again.
    EXPECT_EQ(ids_of(spool_lease(OWL, 10, std::chrono::seconds(60)).value()), (Ids{1}));
    EXPECT_EQ(spool_dead(OWL, 10).value().size(), 0u);
}

TEST_F(SpoolQueueTest, ADeferOfALeasedRowCountsNoSecondAttemptAndEndsTheLease) {
    ASSERT_STORE_OK(spool_enqueue(OWL, "peer", "one"));
    const std::int64_t now = spool_now_secs();
    EXPECT_EQ(lease_at(now, 5, 600, 10), (Ids{1}));
    EXPECT_EQ(changed(spool_defer_for_at(perch(), Ids{1}, now, 5, 10)), 1u);
    // The lease counted attempt 1 and the defer left it at 1, put lease_until back to 0 and stored
    // now + 5 as the end of the delay.
    EXPECT_EQ(stored("SELECT attempts, lease_until, not_before FROM messages"),
              (Rows{{"1", "0", std::to_string(now + 5)}}));
    // The lease would have run to now + 600, so the row can wait at now + 5 only because the defer
    // ended it.
    EXPECT_EQ(pending_at(now + 5), (Ids{1}));
}

// The sending side's texts, and nothing else, as a program that knows only them would run
// them: the create and migration statements, the one-line insert, and reads of the columns
// the table had from the start.
class RawPeer {
public:
    explicit RawPeer(const fs::path& database) {
        // SQLite takes file names as UTF-8, which path::string() does not promise on Windows. The
        // string is kept in a variable so that the pointer stays valid during the call.
        const std::u8string name = database.u8string();
        EXPECT_EQ(sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db_,
                                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
                  SQLITE_OK);
        // Set before the first statement, so that the switch to WAL also waits for a lock held
        // elsewhere instead of failing at once.
        sqlite3_busy_timeout(db_, 5000);
        exec("PRAGMA journal_mode='WAL'");
        exec("PRAGMA busy_timeout=5000");
        exec(test::MESSAGES_TABLE_SQL);
        // The result is dropped on purpose: SQLite has no IF NOT EXISTS for a column, so on a
        // table that already has it the statement fails with a duplicate column name, and that is
        // the normal case here.
        sqlite3_exec(db_, "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0", nullptr, nullptr,
                     nullptr);
        sqlite3_exec(db_, "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0", nullptr, nullptr,
                     nullptr);
    }
    // The object owns a raw connection; a copy would close it a second time.
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    // The tests keep each peer in an inner block, so its connection is closed here before the
    // spool's own functions run again. Statements must be finalized by then, or sqlite3_close
    // refuses to close.
    ~RawPeer() { sqlite3_close(db_); }

    // Names its columns, so the insert keeps working when the table has gained others: those, like
    // delivered, take their defaults. A ttl of 0 means no time to live. It writes only the row,
    // not the marker.
    void enqueue(const std::string& from, const std::string& body, std::int64_t ttl = 0) {
        sqlite3_stmt* insert = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db_,
                                     "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES "
                                     "(?1, ?2, ?3, ?4, 0)",
                                     -1, &insert, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(db_);
        sqlite3_bind_text(insert, 1, from.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, body.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 3, spool_now_secs());
        sqlite3_bind_int64(insert, 4, ttl);
        EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(db_);
        sqlite3_finalize(insert);
    }

    // The bodies not delivered, by id.
    std::vector<std::string> undelivered() {
        std::vector<std::string> bodies;
        sqlite3_stmt* select = nullptr;
        // EXPECT, because ASSERT cannot be used in a function that returns a value. If the prepare
        // fails, the statement is null, the first step returns an error and the list comes back
        // empty.
        EXPECT_EQ(sqlite3_prepare_v2(db_, "SELECT body FROM messages WHERE delivered = 0 ORDER BY id", -1, &select,
                                     nullptr),
                  SQLITE_OK);
        while (sqlite3_step(select) == SQLITE_ROW)
            bodies.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
        sqlite3_finalize(select);
        return bodies;
    }

private:
    void exec(const char* sql) {
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
        // SQLite allocated the text, so SQLite must free it. After a success the pointer is still
        // null, and freeing null does nothing.
        sqlite3_free(message);
    }

    sqlite3* db_ = nullptr;
};

TEST_F(SpoolQueueTest, OnlyEnqueuesKeepTheSendingSidesSchemaExactly) {
    ASSERT_STORE_OK(spool_enqueue(OWL, "peer", "one"));
    ASSERT_STORE_OK(spool_enqueue_with_ttl(OWL, "peer", "two", std::chrono::seconds(30)));
    // Reads change nothing either.
    ASSERT_STORE_OK(spool_pending(OWL, 10));
    // The table has no lease_until or dead_at yet, so this read and the next must manage without
    // those columns and must not add them.
    ASSERT_STORE_OK(spool_depth(OWL));
    ASSERT_STORE_OK(spool_dead(OWL, 10));
    // SQLite keeps the create statement without its IF NOT EXISTS.
    std::string table = test::MESSAGES_TABLE_SQL;
    // 14 is the length of "IF NOT EXISTS " with its trailing space. If the text were not found,
    // erase would throw and the test would fail.
    table.erase(table.find("IF NOT EXISTS "), 14);
    // Leaves out SQLite's internal objects and lists all others, so an index or trigger added by
    // an enqueue would show up as an extra row.
    EXPECT_EQ(stored("SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name"),
              (Rows{{"table", "messages", table}}));
    EXPECT_EQ(stored("SELECT body, ttl_seconds FROM messages ORDER BY id"), (Rows{{"one", "0"}, {"two", "30"}}));
}

TEST_F(SpoolQueueTest, APeerOfTheSendingSidesStatementsWorksBeforeAndAfterTheQueueColumnsCame) {
    // SQLite creates a missing database file but not the directory for it, and here the peer comes
    // before any spool function.
    fs::create_directories(perch());
    {
        RawPeer peer(database());
        peer.enqueue("peer", "before");
    }
    EXPECT_EQ(pending_at(spool_now_secs()), (Ids{1}));
    // The agent side's first write adds its columns, every one with a constant default.
    EXPECT_EQ(lease_at(spool_now_secs(), 1, 600, 10), (Ids{1}));
    // Column numbers start at 0, so 7 is the eighth column, the first after the seven of the
    // sending side. The quotes are needed because NOTNULL is an SQL keyword.
    EXPECT_EQ(stored("SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info('messages') WHERE cid >= 7"),
              (Rows{{"attempts", "INTEGER", "1", "0"},
                    {"not_before", "INTEGER", "1", "0"},
                    {"lease_until", "INTEGER", "1", "0"},
                    {"dead_at", "INTEGER", "1", "0"}}));
    std::string table = test::MESSAGES_TABLE_SQL;
    table.erase(table.find("IF NOT EXISTS "), 14);
    table.pop_back();  // the closing parenthesis, after which SQLite appends each added column
    EXPECT_EQ(stored("SELECT sql FROM sqlite_master WHERE name = 'messages'"),
              (Rows{{table + ", attempts INTEGER NOT NULL DEFAULT 0, not_before INTEGER NOT NULL DEFAULT 0, "
                             "lease_until INTEGER NOT NULL DEFAULT 0, dead_at INTEGER NOT NULL DEFAULT 0)"}}))
        << "only ADD COLUMN with a constant default: no UNIQUE, CHECK, trigger or STRICT";
    EXPECT_EQ(stored("SELECT type, name FROM sqlite_master WHERE type IN ('trigger', 'view')"), Rows{});
    {
        RawPeer peer(database());
        peer.enqueue("peer", "after");
        peer.enqueue("peer", "after, with a time to live", 3600);
        // Row 1 is leased at this point, yet the peer still lists it: it looks only at delivered
        // and knows nothing of leases.
        EXPECT_EQ(peer.undelivered(), (std::vector<std::string>{"before", "after", "after, with a time to live"}));
    }
    // What the peer wrote waits with no attempt, no delay, no lease and no dead letter.
    EXPECT_EQ(depth_at(spool_now_secs()), (SpoolDepth{2, 1, 0, 0}));
    // An ack sets delivered, a column the peer does know, so the row drops out of its list as
    // well.
    EXPECT_EQ(changed(spool_ack_at(perch(), Ids{1}, spool_now_secs())), 1u);
    {
        RawPeer peer(database());
        EXPECT_EQ(peer.undelivered(), (std::vector<std::string>{"after", "after, with a time to live"}));
    }
    const StoreResult<std::vector<SpoolMessage>> taken = spool_take_at(perch(), 10, spool_now_secs());
    ASSERT_STORE_OK(taken);
    EXPECT_EQ(ids_of(taken.value()), (Ids{2, 3}));
    EXPECT_EQ(taken.value()[1].ttl_seconds, 3600);
}

TEST_F(SpoolQueueTest, ASendWithATimeToLiveGoesToTheSpoolWithIt) {
    // No listener runs here, so the message would be spooled in any case. The check of the reason
    // below is what shows that the time to live decided the route.
    const Result<DeliveryReport, DeliveryFailure> sent = deliver_message_with_ttl(OWL, "peer", "soon stale",
                                                                                  std::chrono::seconds(45));
    ASSERT_TRUE(sent) << sent.error().describe();
    EXPECT_EQ(sent.value().route, DeliveryRoute::Spooled);
    EXPECT_EQ(sent.value().reason, DeliveryReason::TimeToLive);
    EXPECT_EQ(sent.value().message_id, std::optional<std::int64_t>(1));
    EXPECT_EQ(stored("SELECT body, ttl_seconds, created_at + ttl_seconds - created_at FROM messages"),
              (Rows{{"soon stale", "45", "45"}}));
    EXPECT_FALSE(fs::exists(home_path() / "owlery" / ".registry")) << "the registry is not read";
}

}  // namespace
}  // namespace qor
