// The agent's side of the spool: which rows wait and in what order, what take, ack, defer and
// purge change, where the marker stands after each, and that nothing is created for a spool
// that is not there. Rows are written by the sending side's enqueue or, for the columns it
// never sets, by a connection of the test's own, as another program would.
#include "common/spool_internal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/store_schemas.h"
#include "support/test_support.h"
#include "unit/sqlite_probe.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using test::SqliteProbe;
using Ids = std::vector<std::int64_t>;

// The plain shape of an id: its perch lies directly under the owlery. Ids that add "-w3" or
// "-vantil" to it land in the "nested" directory of this same perch.
constexpr std::string_view OWL = "render-owl";

// Keeps the order of messages, so comparing the result with a list checks the order of the rows as
// well as which they are.
Ids ids_of(const std::vector<SpoolMessage>& messages) {
    Ids ids;
    for (const SpoolMessage& message : messages) ids.push_back(message.id);
    return ids;
}

// The state columns of one row as another program may have written them (any value but 0 is
// that state), before and after a call made on every row of a table of such cases at once.
struct StateCase {
    // Names the case in a failure, since all cases of a table go through one call.
    const char* name;
    std::int64_t delivered_before, deferred_before;
    // Differs from the states before only where the call must change the row. A 2 or -1 that stays
    // shows that the call did not overwrite it with 1.
    std::int64_t delivered_after, deferred_after;
};

// A home of its own for each test; the owlery and the perch do not exist yet.
class SpoolAgentTest : public ::testing::Test {
protected:
    const fs::path& home() const { return home_.path(); }
    // Spelled out here rather than asked of the code under test, so a call that resolves OWL to
    // another directory fails the tests.
    fs::path perch() const { return home_.path() / "owlery" / std::string(OWL); }
    fs::path database() const { return perch() / "spool.db"; }
    fs::path marker() const { return perch() / ".has-messages"; }

    // Enqueues count messages from "sender" with the bodies "message 1", "message 2", ...
    void enqueue(int count) {
        // The number in the body runs on over calls: enqueue(3) and then enqueue(1) ends with
        // "message 4". An ASSERT that fails in here leaves only this function, not the test that
        // called it.
        for (int i = 0; i < count; ++i) {
            ++enqueued_;
            ASSERT_STORE_OK(spool_enqueue(OWL, "sender", "message " + std::to_string(enqueued_)));
        }
    }

    // Runs sql on the spool as another program would.
    void exec(const std::string& sql) {
        // The connection closes on return, so the next call on the spool does not find it still
        // open.
        SqliteProbe probe(database());
        probe.exec(sql);
    }

    // Gives each value as text, whatever its column type, so expectations are written as strings
    // such as "1". The connection is read-only, so the check cannot alter the rows it looks at,
    // and the database must exist already.
    std::vector<std::vector<std::optional<std::string>>> stored(const std::string& sql) {
        SqliteProbe probe(database(), SQLITE_OPEN_READONLY);
        return probe.rows(sql);
    }

    // One row for each case, its id the case's place from 1, with the states before; the ids.
    Ids plant_states(std::span<const StateCase> cases) {
        // The spool must be new: the updates below go by id, and only in a fresh table do the ids
        // start at 1 and match the places of the cases.
        enqueue(static_cast<int>(cases.size()));
        Ids ids;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            ids.push_back(static_cast<std::int64_t>(i) + 1);
            exec("UPDATE messages SET delivered = " + std::to_string(cases[i].delivered_before) +
                 ", deferred = " + std::to_string(cases[i].deferred_before) + " WHERE id = " + std::to_string(i + 1));
        }
        // Given back in case order, so a test can pass the result straight on as the ids to ack or
        // defer.
        return ids;
    }

    // Looks up each row by its place, as plant_states numbered them, so it must get the same table
    // of cases. A row that has vanished gives an empty result, which fails the comparison too.
    void expect_states(std::span<const StateCase> cases) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].name);
            EXPECT_EQ(stored("SELECT delivered, deferred FROM messages WHERE id = " + std::to_string(i + 1)),
                      (decltype(stored("")){
                          {std::to_string(cases[i].delivered_after), std::to_string(cases[i].deferred_after)}}));
        }
    }

    // Reads by the real clock and marks nothing, so it can be repeated between steps. A failed
    // call gives an empty list but is recorded as a failure first, so a test that expects no rows
    // cannot pass by mistake.
    Ids pending_ids(std::size_t limit = 100) {
        const StoreResult<std::vector<SpoolMessage>> pending = spool_pending(OWL, limit);
        EXPECT_STORE_OK(pending);
        return pending ? ids_of(pending.value()) : Ids{};
    }

    // Unlike pending_ids this uses the rows up: each call goes on where the one before stopped,
    // and the order of calls within a test matters.
    Ids take_ids(std::size_t limit = 100) {
        const StoreResult<std::vector<SpoolMessage>> taken = spool_take(OWL, limit);
        EXPECT_STORE_OK(taken);
        return taken ? ids_of(taken.value()) : Ids{};
    }

private:
    test::TempHome home_;
    // Counts the messages sent, not the rows now in the table. It gives each body its number,
    // which equals the row's id as long as nothing but enqueue has inserted rows.
    int enqueued_ = 0;
};

// The variant that takes a perch and a time is used here, so that expiry depends on the numbers in
// the test and not on the clock.
TEST_F(SpoolAgentTest, PendingGivesEveryColumnOfTheWaitingRowsAndChangesNothing) {
    enqueue(3);
    exec("UPDATE messages SET ttl_seconds = 600, created_at = 1000 WHERE id = 2");
    const std::int64_t now = 1599;  // row 2 expires at 1600

    // At 1599 row 2 has one second left, as 1000 + 600 is greater than 1599. It therefore has to
    // appear between rows 1 and 3.
    const StoreResult<std::vector<SpoolMessage>> pending = spool_pending_at(perch(), 10, now);
    ASSERT_STORE_OK(pending);
    ASSERT_EQ(pending.value().size(), 3u);
    EXPECT_EQ(pending.value()[1], (SpoolMessage{2, "sender", "message 2", 1000, 600, 0, 0}));
    EXPECT_EQ(ids_of(pending.value()), (Ids{1, 2, 3}));
    EXPECT_EQ(ids_of(spool_pending_at(perch(), 2, now).value()), (Ids{1, 2}));
    // A limit of 0 is a valid request that gives no rows, not an error and not "no limit".
    EXPECT_TRUE(spool_pending_at(perch(), 0, now).value().empty());

    // The connection took its files with it (a read-only one would have left them), nothing
    // was marked and no index was added.
    EXPECT_FALSE(fs::exists(perch() / "spool.db-wal"));
    // Both files are checked before the queries below, because the read-only connections of
    // stored() could leave such files themselves.
    EXPECT_FALSE(fs::exists(perch() / "spool.db-shm"));
    EXPECT_TRUE(fs::exists(marker()));
    EXPECT_EQ(stored("SELECT COUNT(*) FROM messages WHERE delivered = 0"), (decltype(stored("")){{"3"}}));
    // The index comes with the first write from the agent's side, so finding it here would mean
    // that pending had written to the schema.
    EXPECT_EQ(stored("SELECT name FROM sqlite_master WHERE type = 'index' AND name = 'messages_waiting'").size(), 0u);
}

// Pending and take are given the same rows and the same time, and must agree on which rows wait.
TEST_F(SpoolAgentTest, ARowWaitsUntilItIsDeliveredOrItsTimeToLiveHasRunOut) {
    struct Case {
        const char* name;
        std::int64_t delivered;
        std::int64_t created_at;
        std::int64_t ttl_seconds;
        bool waits;
    };
    const std::int64_t now = 5000;
    // A row waits if delivered is 0 and either ttl_seconds is 0 or less, or created_at +
    // ttl_seconds is greater than now. With now at 5000, 4000 + 1001 = 5001 still waits, while
    // 4000 + 1000 = 5000 has expired.
    const Case cases[] = {
        {"no time to live", 0, 1, 0, true},       {"negative time to live never expires", 0, 1, -10, true},
        {"one second left", 0, 4000, 1001, true}, {"expires exactly now", 0, 4000, 1000, false},
        {"expired long ago", 0, 1, 1, false},     {"created in the future", 0, 9000, 1, true},
        {"delivered", 1, 4999, 0, false},         {"delivered with another value", 2, 4999, 0, false},
    };
    enqueue(static_cast<int>(std::size(cases)));
    Ids waiting;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::int64_t id = static_cast<std::int64_t>(i) + 1;
        exec("UPDATE messages SET delivered = " + std::to_string(c.delivered) +
             ", created_at = " + std::to_string(c.created_at) + ", ttl_seconds = " + std::to_string(c.ttl_seconds) +
             " WHERE id = " + std::to_string(id));
        // Collected by rising id, which is the order the calls must give, as none of these rows is
        // deferred.
        if (c.waits) waiting.push_back(id);
    }
    EXPECT_EQ(ids_of(spool_pending_at(perch(), 100, now).value()), waiting);
    const StoreResult<std::vector<SpoolMessage>> taken = spool_take_at(perch(), 100, now);
    ASSERT_STORE_OK(taken);
    EXPECT_EQ(ids_of(taken.value()), waiting);
    // Expired rows stay in the table with delivered at 0, so the marker has to follow the rows
    // that wait and not simply the undelivered ones.
    EXPECT_FALSE(fs::exists(marker())) << "only expired and delivered rows are left";
}

TEST_F(SpoolAgentTest, DeferredRowsComeAfterTheOthersOldestFirst) {
    enqueue(5);
    // Rows are ordered by deferred and then by id, so 1 and 3 move behind 5 although they are
    // older.
    exec("UPDATE messages SET deferred = 1 WHERE id IN (1, 3)");
    EXPECT_EQ(pending_ids(), (Ids{2, 4, 5, 1, 3}));
    EXPECT_EQ(take_ids(2), (Ids{2, 4}));
    // This take crosses the border between the groups: 5 is the last row not deferred and 1 the
    // oldest deferred one.
    EXPECT_EQ(take_ids(2), (Ids{5, 1}));
    EXPECT_EQ(take_ids(2), (Ids{3}));
}

TEST_F(SpoolAgentTest, TakeMarksTheRowsDeliveredAndRemovesTheMarkerWithTheLastOne) {
    enqueue(3);
    const StoreResult<std::vector<SpoolMessage>> first = spool_take(OWL, 2);
    ASSERT_STORE_OK(first);
    ASSERT_EQ(first.value().size(), 2u);
    // The rows as they now stand: delivered.
    EXPECT_EQ(first.value()[0].body, "message 1");
    EXPECT_EQ(first.value()[0].from_id, "sender");
    // Take hands out rows in their state after the update, where pending shows 0 in this field.
    EXPECT_EQ(first.value()[0].delivered, 1);
    EXPECT_EQ(ids_of(first.value()), (Ids{1, 2}));
    EXPECT_TRUE(fs::exists(marker())) << "row 3 still waits";

    // Exactly as many left as asked for: the marker goes with them.
    EXPECT_EQ(take_ids(1), (Ids{3}));
    EXPECT_FALSE(fs::exists(marker()));
    // With nothing left to take the call still succeeds and gives an empty list.
    EXPECT_EQ(take_ids(), Ids{});
    EXPECT_EQ(stored("SELECT id, delivered FROM messages ORDER BY id"),
              (decltype(stored("")){{"1", "1"}, {"2", "1"}, {"3", "1"}}));

    // A new row brings the marker back, and the next take finds it.
    enqueue(1);
    EXPECT_TRUE(fs::exists(marker()));
    EXPECT_EQ(take_ids(), (Ids{4}));
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(SpoolAgentTest, AckCountsTheRowsItChangedAndRemovesTheMarkerWhenNoneWaits) {
    enqueue(3);
    // Only the first 1 changes a row: the second finds it delivered already, and 99 and -5 match
    // no row. The count is of rows changed, not of ids passed.
    const StoreResult<std::uint64_t> first = spool_ack(OWL, Ids{1, 1, 99, -5});
    ASSERT_STORE_OK(first);
    EXPECT_EQ(first.value(), 1u) << "a repeated id and unknown ids change nothing more";
    EXPECT_TRUE(fs::exists(marker()));
    EXPECT_EQ(pending_ids(), (Ids{2, 3}));

    const StoreResult<std::uint64_t> again = spool_ack(OWL, Ids{1});
    ASSERT_STORE_OK(again);
    EXPECT_EQ(again.value(), 0u) << "delivered already";

    const StoreResult<std::uint64_t> rest = spool_ack(OWL, Ids{2, 3});
    ASSERT_STORE_OK(rest);
    EXPECT_EQ(rest.value(), 2u);
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_EQ(pending_ids(), Ids{});

    // An empty list of ids is accepted and counts 0 rows.
    const StoreResult<std::uint64_t> none = spool_ack(OWL, Ids{});
    ASSERT_STORE_OK(none);
    EXPECT_EQ(none.value(), 0u);
}

TEST_F(SpoolAgentTest, AckChangesOnlyRowsThatAreNotDeliveredAndKeepsAnyOtherValue) {
    // The numbers are delivered and deferred before, then the same two after. The second case goes
    // from 0, 1 to 1, 1: ack leaves deferred as it was.
    const StateCase cases[] = {
        {"waiting", 0, 0, 1, 0},
        {"waiting and deferred", 0, 1, 1, 1},
        {"delivered", 1, 0, 1, 0},
        {"delivered by another program with 2", 2, 0, 2, 0},
        {"delivered by another program with -1", -1, 0, -1, 0},
    };
    // The rows are planted while the argument is evaluated, so they are in place before spool_ack
    // runs.
    const StoreResult<std::uint64_t> acked = spool_ack(OWL, plant_states(cases));
    ASSERT_STORE_OK(acked);
    EXPECT_EQ(acked.value(), 2u) << "only the two waiting rows changed";
    expect_states(cases);
    // The rows holding 2 and -1 count as delivered here too; if only 1 did, the marker would stay.
    EXPECT_FALSE(fs::exists(marker())) << "no row waits any more";
}

TEST_F(SpoolAgentTest, DeferChangesOnlyRowsThatAreDeliveredOrNotDeferredAndKeepsAnyOtherDeferredValue) {
    // Defer sets delivered to 0, and sets deferred to 1 only where it was 0. So 2, 0 becomes 0, 1,
    // while 1, 2 becomes 0, 2. A row that is waiting and deferred with any value but 0 is not
    // touched and not counted.
    const StateCase cases[] = {
        {"waiting", 0, 0, 0, 1},
        {"waiting and deferred", 0, 1, 0, 1},
        {"waiting and deferred by another program with 2", 0, 2, 0, 2},
        {"waiting and deferred by another program with -1", 0, -1, 0, -1},
        {"delivered", 1, 0, 0, 1},
        {"delivered by another program with 2", 2, 0, 0, 1},
        {"delivered and deferred", 1, 1, 0, 1},
        {"delivered and deferred by another program with 2", 1, 2, 0, 2},
    };
    const StoreResult<std::uint64_t> deferred = spool_defer(OWL, plant_states(cases));
    ASSERT_STORE_OK(deferred);
    EXPECT_EQ(deferred.value(), 5u) << "the waiting row not deferred and the four delivered ones";
    expect_states(cases);
}

TEST_F(SpoolAgentTest, DeferPutsRowsBackAsWaitingAfterTheOthersAndWritesTheMarker) {
    enqueue(3);
    EXPECT_EQ(take_ids(), (Ids{1, 2, 3}));
    ASSERT_FALSE(fs::exists(marker()));

    // Row 2 is delivered at this point and goes back to waiting. No row has the id 42, so it adds
    // nothing to the count.
    const StoreResult<std::uint64_t> deferred = spool_defer(OWL, Ids{2, 42});
    ASSERT_STORE_OK(deferred);
    EXPECT_EQ(deferred.value(), 1u);
    EXPECT_TRUE(fs::exists(marker()));
    EXPECT_EQ(stored("SELECT delivered, deferred FROM messages WHERE id = 2"), (decltype(stored("")){{"0", "1"}}));

    // The new row 4 goes ahead of row 2, which is older but deferred.
    enqueue(1);
    EXPECT_EQ(pending_ids(), (Ids{4, 2}));
    // Deferring what is deferred and waiting already changes nothing.
    const StoreResult<std::uint64_t> again = spool_defer(OWL, Ids{2});
    ASSERT_STORE_OK(again);
    EXPECT_EQ(again.value(), 0u);
    EXPECT_EQ(take_ids(), (Ids{4, 2}));
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(SpoolAgentTest, PurgeRemovesDeliveredAndExpiredRowsAndLeavesTheWaitingOnes) {
    enqueue(5);
    exec("UPDATE messages SET delivered = 1 WHERE id = 1");
    exec("UPDATE messages SET created_at = 100, ttl_seconds = 10 WHERE id = 2");
    exec("UPDATE messages SET deferred = 1 WHERE id = 3");
    exec("UPDATE messages SET created_at = 100, ttl_seconds = 10, delivered = 1 WHERE id = 4");

    // Row 1 is delivered, row 2 expired at 100 + 10 = 110, and row 4 is both but counts once,
    // which makes 3. Row 3 is deferred, and that alone does not make a row purgeable.
    const StoreResult<std::uint64_t> purged = spool_purge(OWL);
    ASSERT_STORE_OK(purged);
    EXPECT_EQ(purged.value(), 3u);
    EXPECT_EQ(stored("SELECT id FROM messages ORDER BY id"), (decltype(stored("")){{"3"}, {"5"}}));
    EXPECT_TRUE(fs::exists(marker()));

    // Ids are never used again: a new row comes after every row ever stored.
    EXPECT_EQ(take_ids(), (Ids{5, 3}));
    enqueue(1);
    EXPECT_EQ(pending_ids(), (Ids{6}));
    // These are rows 5 and 3, delivered by the take above; row 6 still waits and stays.
    EXPECT_EQ(spool_purge(OWL).value(), 2u);
}

// Every call of the agent's side, with what it gives for a spool that is not there.
struct AgentCall {
    const char* name;
    // Reads the value of the result, so it is meant for places where the call succeeds and has
    // nothing to give or change.
    std::function<bool()> finds_nothing;
    // Reads the error of the result, so it is meant for places where the call must fail.
    std::function<StoreError()> refusal;
};

// The lambdas run after this function has returned, so they capture copies of the id and the ids.
// The string made from owl is what they keep, not the view.
std::vector<AgentCall> agent_calls(std::string_view owl) {
    const std::string id(owl);
    const Ids ids{1, 2};
    return {
        {"pending", [=] { return spool_pending(id, 10).value().empty(); },
         [=] { return spool_pending(id, 10).error(); }},
        {"take", [=] { return spool_take(id, 10).value().empty(); }, [=] { return spool_take(id, 10).error(); }},
        {"ack", [=] { return spool_ack(id, ids).value() == 0; }, [=] { return spool_ack(id, ids).error(); }},
        {"defer", [=] { return spool_defer(id, ids).value() == 0; }, [=] { return spool_defer(id, ids).error(); }},
        {"purge", [=] { return spool_purge(id).value() == 0; }, [=] { return spool_purge(id).error(); }},
    };
}

// A missing spool is an ordinary, empty answer for all five calls, not an error.
TEST_F(SpoolAgentTest, AMissingHomeOwleryPerchOrSpoolGivesNothingAndCreatesNothing) {
    const fs::path missing_home = home() / "missing-home";
    struct Place {
        const char* name;
        std::function<void()> prepare;
        fs::path home;
    };
    // The order matters, as each place builds on what the one before left: "no owlery" has to come
    // before the step that creates the owlery, which then stays for the rest.
    const Place places[] = {
        {"no home", [] {}, missing_home},
        {"no owlery", [] {}, home()},
        {"no perch", [&] { fs::create_directories(home() / "owlery"); }, home()},
        {"an empty perch", [&] { fs::create_directories(perch()); }, home()},
        {"a file for a perch", [&] { test::write_file(perch(), "not a directory"); }, home()},
    };
    for (const Place& place : places) {
        SCOPED_TRACE(place.name);
        place.prepare();
        // Points the calls at this place's home until the end of the round; for "no home" that is
        // a directory that does not exist.
        const test::ScopedEnv env("QOR_HOME", place.home.string());
        const auto before = fs::recursive_directory_iterator(home());
        // Listed after prepare, so that the comparison below shows only what the calls themselves
        // created or removed.
        std::vector<fs::path> entries_before(fs::begin(before), fs::end(before));
        for (const AgentCall& call : agent_calls(OWL)) {
            SCOPED_TRACE(call.name);
            EXPECT_TRUE(call.finds_nothing());
        }
        const auto after = fs::recursive_directory_iterator(home());
        EXPECT_EQ(std::vector<fs::path>(fs::begin(after), fs::end(after)), entries_before);
        // Clears the perch for the next place: the file could not be written where the empty
        // directory still stands.
        fs::remove_all(perch());
    }
}

TEST_F(SpoolAgentTest, UnsafeIdsAreRefusedBeforeAnythingIsTouched) {
    // The last two end like the ids of nested perches, so what comes before the suffix has to be
    // checked as well.
    for (const char* id : {"", "..", "../x", "a/b", "..-w1", "../x-vantil"}) {
        SCOPED_TRACE(std::string("id ") + id);
        for (const AgentCall& call : agent_calls(id)) {
            SCOPED_TRACE(call.name);
            EXPECT_EQ(call.refusal().kind, StoreError::Kind::UnsafeId);
        }
    }
    // Not even the owlery was created, so the refusal came before any directory was made.
    EXPECT_TRUE(fs::is_empty(home()));
}

// Both nested spools lie under the perch of render-owl, yet each has its own rows and marker:
// emptying the worker's leaves the other's marker in place, and render-owl itself has nothing
// waiting.
TEST_F(SpoolAgentTest, NestedPerchesAreFoundByTheShapeOfTheId) {
    ASSERT_STORE_OK(spool_enqueue("render-owl-w3", "sender", "to the worker"));
    ASSERT_STORE_OK(spool_enqueue("render-owl-vantil", "sender", "to the vantil"));
    const StoreResult<std::vector<SpoolMessage>> worker = spool_take("render-owl-w3", 10);
    ASSERT_STORE_OK(worker);
    ASSERT_EQ(worker.value().size(), 1u);
    EXPECT_EQ(worker.value()[0].body, "to the worker");
    EXPECT_FALSE(fs::exists(perch() / "nested" / "render-owl-w3" / ".has-messages"));
    EXPECT_TRUE(fs::exists(perch() / "nested" / "render-owl-vantil" / ".has-messages"));
    EXPECT_EQ(spool_pending("render-owl-vantil", 10).value().size(), 1u);
    EXPECT_TRUE(spool_pending(OWL, 10).value().empty());
}

TEST_F(SpoolAgentTest, AnOldSpoolReadsZeroForTheColumnsItLacksUntilTheFirstWriteAddsThem) {
    fs::create_directories(perch());
    {
        SqliteProbe old(database());
        old.exec(test::OLD_MESSAGES_TABLE_SQL);
        old.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('old', 'first', 1), ('old', 'second', 2)");
    }
    // The missing state columns read as 0, so both rows count as waiting. Their time to live is 0
    // as well, so created_at values of 1 and 2 do not make them expired.
    const StoreResult<std::vector<SpoolMessage>> pending = spool_pending(OWL, 10);
    ASSERT_STORE_OK(pending);
    EXPECT_EQ(pending.value(),
              (std::vector<SpoolMessage>{{1, "old", "first", 1, 0, 0, 0}, {2, "old", "second", 2, 0, 0, 0}}));
    EXPECT_EQ(stored("SELECT COUNT(*) FROM pragma_table_info('messages')"), (decltype(stored("")){{"5"}}))
        << "reading changes nothing";

    // Take has to mark rows in a column this table does not have yet, so it adds the missing
    // columns before it updates.
    EXPECT_EQ(take_ids(1), (Ids{1}));
    // cid counts from 0, so 5 and up are the columns after the five the old table had, listed in
    // the order they were added.
    EXPECT_EQ(stored("SELECT name FROM pragma_table_info('messages') WHERE cid >= 5 ORDER BY cid"),
              (decltype(stored("")){
                  {"delivered"}, {"deferred"}, {"attempts"}, {"not_before"}, {"lease_until"}, {"dead_at"}}));
    EXPECT_EQ(stored("SELECT id, delivered, deferred FROM messages ORDER BY id"),
              (decltype(stored("")){{"1", "1", "0"}, {"2", "0", "0"}}));
    EXPECT_EQ(pending_ids(), (Ids{2}));
}

TEST_F(SpoolAgentTest, TheFirstWriteAddsTheIndexOfWaitingRowsThatReadingUses) {
    enqueue(2);
    const std::string index = "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = 'messages_waiting'";
    // Enqueuing alone does not create the index.
    EXPECT_TRUE(stored(index).empty());
    // Both rows wait, so nothing is removed, but the purge still brings the schema up to date.
    ASSERT_STORE_OK(spool_purge(OWL));
    EXPECT_EQ(stored(index),
              (decltype(stored("")){{"CREATE INDEX messages_waiting ON messages (deferred, id) WHERE delivered = 0"}}));
    // The sending side's table text stays as it was written, the queue's columns appended to it.
    std::string table = test::MESSAGES_TABLE_SQL;
    // SQLite leaves "IF NOT EXISTS " out of the table text it stores, so its 14 characters go from
    // the expected text as well.
    table.erase(table.find("IF NOT EXISTS "), 14);
    // Drops the closing parenthesis, as SQLite puts added columns in before it; the expected text
    // below ends with a new one.
    table.pop_back();
    EXPECT_EQ(stored("SELECT sql FROM sqlite_master WHERE name = 'messages'"),
              (decltype(stored("")){{table + ", attempts INTEGER NOT NULL DEFAULT 0, not_before INTEGER NOT NULL "
                                             "DEFAULT 0, lease_until INTEGER NOT NULL DEFAULT 0, dead_at INTEGER "
                                             "NOT NULL DEFAULT 0)"}}));

    // The index covers only rows where delivered is 0, so a query must contain that condition for
    // SQLite to use it. Sorting by deferred and id is the order of the index itself.
    SqliteProbe probe(database(), SQLITE_OPEN_READONLY);
    const auto plan = probe.rows(
        "EXPLAIN QUERY PLAN SELECT id FROM messages WHERE delivered = 0 AND "
        "(ttl_seconds <= 0 OR created_at + ttl_seconds > 0) ORDER BY deferred, id LIMIT 10");
    ASSERT_FALSE(plan.empty());
    // The last column of a plan row is its description. A separate sorting step would come last in
    // the plan, so finding the index in the last row also shows that no sort is needed.
    EXPECT_NE(plan.back().back().value_or("").find("messages_waiting"), std::string::npos)
        << plan.back().back().value_or("");
}

TEST_F(SpoolAgentTest, PendingReadsWhetherOrNotAnotherConnectionHoldsTheSpoolOpen) {
    enqueue(2);
    {
        // A writer's connection keeps -wal and -shm in place, with a row only in the log.
        SqliteProbe writer(database());
        // Without automatic checkpoints the inserted row stays in the log, so a reader that looked
        // only at the main file would miss row 3.
        writer.exec("PRAGMA wal_autocheckpoint=0");
        writer.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('in', 'the log', 1)");
        ASSERT_TRUE(fs::exists(perch() / "spool.db-shm"));
        EXPECT_EQ(pending_ids(), (Ids{1, 2, 3}));
        // Taking has to work as well while the other connection is open, not only reading.
        EXPECT_EQ(take_ids(1), (Ids{1}));
    }
    // The writer was the last connection, and SQLite removes the -wal and -shm files when the last
    // one closes.
    EXPECT_FALSE(fs::exists(perch() / "spool.db-shm"));
    EXPECT_EQ(pending_ids(), (Ids{2, 3}));
    // Now pending was itself the only connection, and it must not leave the files behind either.
    EXPECT_FALSE(fs::exists(perch() / "spool.db-shm"));
}

TEST_F(SpoolAgentTest, AMarkerThatIsNoRegularFileIsLeftAlone) {
    enqueue(1);
    // The enqueue wrote a regular marker, which has to go before a directory can take its name.
    fs::remove(marker());
    fs::create_directory(marker());
    // The take succeeds although no row is left waiting and the thing at the marker's path is not
    // removed.
    EXPECT_EQ(take_ids(), (Ids{1}));
    EXPECT_TRUE(fs::is_directory(marker()));
}

TEST_F(SpoolAgentTest, ASpoolThatIsNoDatabaseFailsEveryCallAndKeepsItsContent) {
    fs::create_directories(perch());
    // The content must not be empty, since SQLite accepts an empty file as a new database. These
    // bytes lack the header SQLite looks for, which gives SQLITE_NOTADB.
    const std::string content(8192, '#');
    test::write_file(database(), content);
    for (const AgentCall& call : agent_calls(OWL)) {
        SCOPED_TRACE(call.name);
        const StoreError error = call.refusal();
        EXPECT_EQ(error.kind, StoreError::Kind::Sqlite);
        EXPECT_EQ(error.sqlite_primary, SQLITE_NOTADB) << error.describe();
    }
    // Checked after all five calls, so neither the reading nor the writing ones may have replaced
    // or repaired the file.
    EXPECT_EQ(test::read_file(database()), content);
}

}  // namespace
}  // namespace qor
