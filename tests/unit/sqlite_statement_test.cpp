// One prepared statement run many times through reset: the pattern of a delete or an insert
// repeated row by row inside one transaction.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "sqlite/sqlite.h"
#include "support/temp_dir.h"

namespace qor {
namespace {

std::string count_and_ids(sqlite3* db) {
    StoreResult<SqliteStatement> query = SqliteStatement::prepare(db, "SELECT group_concat(id, ',') FROM t");
    EXPECT_TRUE(query);
    EXPECT_EQ(query.value().step().value(), Step::Row);
    return std::string(query.value().column_text(0));
}

TEST(SqliteStatementReset, RunsOnePreparedStatementAgainAndReportsTheFailedStepOnce) {
    test::TempDir dir;
    StoreResult<SqliteConnection> db = sqlite_open(SqliteFile::of(dir.path() / "t.db").value());
    ASSERT_TRUE(db) << db.error().describe();
    ASSERT_TRUE(sqlite_exec(db.value().get(), "CREATE TABLE t (id TEXT PRIMARY KEY, n INTEGER)"));
    StoreResult<SqliteStatement> insert = SqliteStatement::prepare(db.value().get(), "INSERT INTO t VALUES (?1, ?2)");
    ASSERT_TRUE(insert);
    SqliteStatement& statement = insert.value();

    ASSERT_TRUE(statement.bind_text(1, "a"));
    ASSERT_TRUE(statement.bind_int64(2, 1));
    ASSERT_EQ(statement.step().value(), Step::Done);
    for (const char* id : {"b", "c"}) {
        ASSERT_TRUE(statement.reset());
        ASSERT_TRUE(statement.bind_text(1, id));
        ASSERT_EQ(statement.step().value(), Step::Done);
    }
    EXPECT_EQ(count_and_ids(db.value().get()), "a,b,c");

    // A step that fails is reported by the step, again by the reset after it, and not by the
    // next reset: the statement serves on.
    ASSERT_TRUE(statement.reset());
    ASSERT_TRUE(statement.bind_text(1, "a"));
    const StoreResult<Step> duplicate = statement.step();
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().sqlite_extended, SQLITE_CONSTRAINT_PRIMARYKEY);
    const StoreResult<> after_failure = statement.reset();
    ASSERT_FALSE(after_failure);
    EXPECT_EQ(after_failure.error().sqlite_extended, SQLITE_CONSTRAINT_PRIMARYKEY);
    ASSERT_TRUE(statement.reset());
    // The bindings stay across resets: n is still 1.
    ASSERT_TRUE(statement.bind_text(1, "d"));
    ASSERT_EQ(statement.step().value(), Step::Done);
    EXPECT_EQ(count_and_ids(db.value().get()), "a,b,c,d");
    StoreResult<SqliteStatement> n = SqliteStatement::prepare(db.value().get(), "SELECT n FROM t WHERE id = 'd'");
    ASSERT_TRUE(n);
    ASSERT_EQ(n.value().step().value(), Step::Row);
    EXPECT_EQ(n.value().column_int64(0), 1);
}

}  // namespace
}  // namespace qor
