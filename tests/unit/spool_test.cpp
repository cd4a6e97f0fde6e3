/*
 * Drives the SQLite message spool through its library calls, then checks the result on disk with a
 * separate raw connection or a plain file read. The SpoolStore tests pass a perch directory
 * straight in, while the SpoolEnqueue tests start from an agent id and a QOR_HOME inside a
 * temporary directory. A successful enqueue has to leave a row in spool.db and an empty
 * .has-messages file beside it. Failure tests set up the obstacle first, then check the kind of
 * error and, in several cases, what is left on disk. Library connections have to be closed by the
 * time a call ends, since both the write-ahead log check and the descriptor count depend on it.
 */
#include "common/spool_internal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <qor/fatal_error.h>

#include "sqlite/sqlite.h"
#include "support/store_schemas.h"
#include "support/test_support.h"
#include "unit/sqlite_probe.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using test::SqliteProbe;

// The table's creation text as the agents' side writes it.
const std::string CREATE_MESSAGES = test::MESSAGES_TABLE_SQL;

// Each test gets a private directory; the perch inside it does not exist yet.
class SpoolStore : public ::testing::Test {
protected:
    // Only composes the path. A test that plants a file or a foreign database here has to create
    // the directories itself first.
    fs::path perch() const { return dir_.path() / "owlery" / "render-owl"; }
    fs::path database() const { return perch() / "spool.db"; }
    fs::path marker() const { return perch() / ".has-messages"; }
    const fs::path& root() const { return dir_.path(); }

private:
    test::TempDir dir_;
};

using Row = std::vector<std::optional<std::string>>;

TEST_F(SpoolStore, FirstEnqueueCreatesPerchDatabaseRowAndEmptyMarker) {
    // Several levels are missing below the root, so the enqueue has to create the whole chain of
    // parents and not just the last directory.
    const fs::path nested = root() / "owlery" / "parent" / "nested" / "parent-w1";
    // Two clock readings bracket the call, so created_at can be checked without a fixed time.
    // Equal values are allowed because all three are whole seconds and usually fall in the same
    // one.
    const std::int64_t before = spool_now_secs();
    ASSERT_STORE_OK(spool_enqueue_at(nested, "vantil-sync-prompt", "hello"));
    const std::int64_t after = spool_now_secs();

    ASSERT_TRUE(fs::is_directory(nested));
    // The connection was closed: closing the last one removes the write-ahead log.
    EXPECT_FALSE(fs::exists(nested / "spool.db-wal"));
    EXPECT_TRUE(fs::is_regular_file(nested / ".has-messages"));
    EXPECT_EQ(fs::file_size(nested / ".has-messages"), 0u);

    // Opened only after the check for spool.db-wal, because reading a WAL database through this
    // connection would bring that file back.
    SqliteProbe probe(nested / "spool.db");
    const auto rows = probe.rows("SELECT id, from_id, body, ttl_seconds, delivered, deferred FROM messages");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (Row{"1", "vantil-sync-prompt", "hello", "0", "0", "0"}));
    const std::int64_t created_at = probe.integer("SELECT created_at FROM messages");
    EXPECT_LE(before, created_at);
    EXPECT_LE(created_at, after);
    // WAL mode is recorded in the database file itself, so a fresh connection reports it without
    // having set it.
    EXPECT_EQ(probe.text("PRAGMA journal_mode"), "wal");
    // The probe returns every value as text, so the row comparison above cannot tell a stored
    // integer from the same digits stored as text. typeof can.
    EXPECT_EQ(probe.text("SELECT typeof(created_at) || typeof(ttl_seconds) || typeof(deferred) FROM messages"),
              "integerintegerinteger");
}

TEST_F(SpoolStore, StoredSchemaIsTheCreateStatementWithoutIfNotExists) {
    // Pins the length of the shared creation text, so an accidental edit to it fails here before
    // the comparison below is reached.
    ASSERT_EQ(CREATE_MESSAGES.size(), 355u);
    ASSERT_STORE_OK(open_spool(perch()));
    SqliteProbe probe(database());
    std::string expected = CREATE_MESSAGES;
    // SQLite keeps the creation text in sqlite_master but drops this clause. The 14 characters are
    // the three words with their trailing space; if the clause were absent, find would return npos
    // and erase would throw.
    expected.erase(expected.find("IF NOT EXISTS "), 14);
    EXPECT_EQ(probe.text("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'messages'"), expected);
}

TEST_F(SpoolStore, SecondEnqueueAddsALargerIdAndRewritesTheMarkerEmpty) {
    ASSERT_STORE_OK(spool_enqueue_at(perch(), "a", "first"));
    // Gives the marker 13 bytes, so that appending to it or leaving it alone would show up as a
    // size other than 0.
    test::write_file(marker(), "stale content");
    ASSERT_STORE_OK(spool_enqueue_at(perch(), "b", "second"));

    EXPECT_EQ(fs::file_size(marker()), 0u);
    SqliteProbe probe(database());
    EXPECT_EQ(probe.rows("SELECT id, from_id, body FROM messages ORDER BY id"),
              (std::vector<Row>{{"1", "a", "first"}, {"2", "b", "second"}}));
    // The migrations found both columns present and changed nothing.
    EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM pragma_table_info('messages')"), 7);
}

TEST_F(SpoolStore, OlderTablesGainTheMissingColumns) {
    struct Case {
        const char* name;
        const char* create;
    };
    const Case cases[] = {
        {"without delivered and deferred",
         "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, "
         "created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)"},
        {"without deferred",
         "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, "
         "created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
         "delivered INTEGER NOT NULL DEFAULT 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own directory, or the second would find the table the first one had
        // already migrated.
        const test::TempDir dir;
        const fs::path perch = dir.path() / "perch";
        fs::create_directories(perch);
        {
            // The inner block closes this connection before the library opens the same file, so
            // the old table is complete on disk and nothing holds a lock.
            SqliteProbe old(perch / "spool.db");
            old.exec(c.create);
            // Names only columns that both old layouts have. The ttl of 30 differs from the
            // default of 0, so a migration that rebuilt the row from defaults would be noticed.
            old.exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('old', 'kept', 7, 30)");
        }
        ASSERT_STORE_OK(spool_enqueue_at(perch, "new", "added"));

        SqliteProbe probe(perch / "spool.db");
        EXPECT_EQ(probe.rows("SELECT id, from_id, body, created_at, ttl_seconds, delivered, deferred FROM messages "
                             "ORDER BY id")[0],
                  (Row{"1", "old", "kept", "7", "30", "0", "0"}));
        EXPECT_EQ(probe.rows("SELECT id, from_id, body, delivered, deferred FROM messages WHERE id = 2"),
                  (std::vector<Row>{{"2", "new", "added", "0", "0"}}));
        // Added columns go to the end of a table, so the order by cid also fixes the order of the
        // migrations: with both missing, delivered has to be added before deferred.
        EXPECT_EQ(probe.rows("SELECT name FROM pragma_table_info('messages') ORDER BY cid"),
                  (std::vector<Row>{
                      {"id"}, {"from_id"}, {"body"}, {"created_at"}, {"ttl_seconds"}, {"delivered"}, {"deferred"}}));
    }
}

TEST_F(SpoolStore, TextsAreStoredExactlyAsGiven) {
    // The split literal ends the escape \x9f before the letter e, which would otherwise be read as
    // a further hex digit. The last body gives its length, 6 + 1 + 5 = 12, because construction
    // from a plain pointer would stop at the NUL.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"o'neil \"quoted\"", "it's \"fine\"'); DROP TABLE messages; --"},
        {"line\nbreak", "first line\nsecond line\r\nthird\ttabbed\n"},
        {"\xc3\xa9l\xc3\xa8ve",
         "Gr\xc3\xbc\xc3\x9f"
         "e \xf0\x9f\xa6\x89 \xe6\x97\xa5\xe6\x9c\xac"},
        {"?1", "%s ?2 :name @x $y"},
        {"nul", std::string("before\0after", 12)},
    };
    // All cases go into one spool, so ids follow the order of the list and ORDER BY id below pairs
    // row i with case i.
    for (const auto& [sender, body] : cases) ASSERT_STORE_OK(spool_enqueue_at(perch(), sender, body));

    SqliteProbe probe(database());
    const auto rows = probe.rows("SELECT from_id, body, typeof(from_id), typeof(body) FROM messages ORDER BY id");
    // Has to be an assertion that stops the test, since the loop indexes rows by the number of
    // cases.
    ASSERT_EQ(rows.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        EXPECT_EQ(rows[i], (Row{cases[i].first, cases[i].second, "text", "text"}));
    }
}

TEST_F(SpoolStore, RegularFileAtThePerchPathFailsWithoutMarker) {
    fs::create_directories(perch().parent_path());
    test::write_file(perch(), "not a directory");

    const StoreResult<> result = spool_enqueue_at(perch(), "a", "b");
    ASSERT_FALSE(result);
    // With a file at the perch path itself the failure surfaces when SQLite opens spool.db beneath
    // it. A file one level higher gives an Io error instead, as
    // PerchThatCannotBeCreatedIsAnIoError shows.
    EXPECT_EQ(result.error().kind, StoreError::Kind::Sqlite);
    EXPECT_EQ(result.error().sqlite_primary, SQLITE_CANTOPEN) << result.error().describe();
    EXPECT_EQ(test::read_file(perch()), "not a directory");
}

TEST_F(SpoolStore, NonDatabaseSpoolIsLeftUnchangedAndReported) {
    fs::create_directories(perch());
    // The file must not be empty, because SQLite accepts a zero-length file as a new database.
    // These bytes lack the SQLite header, which gives SQLITE_NOTADB.
    const std::string content(4096, 'x');
    test::write_file(database(), content);

    const StoreResult<> result = spool_enqueue_at(perch(), "a", "b");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, StoreError::Kind::Sqlite);
    EXPECT_EQ(result.error().sqlite_primary, SQLITE_NOTADB) << result.error().describe();
    EXPECT_EQ(result.error().sqlite_extended, SQLITE_NOTADB);
    // 26 is the numeric value of SQLITE_NOTADB, so the description has to carry the code as well
    // as any text.
    EXPECT_NE(result.error().describe().find("26"), std::string::npos);
    EXPECT_EQ(test::read_file(database()), content);
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(SpoolStore, FailedInsertReturnsTheErrorAndWritesNoMarker) {
    // A view named messages satisfies the create statement, refuses the migrations and
    // cannot take the insert.
    fs::create_directories(perch());
    {
        SqliteProbe setup(database());
        setup.exec("CREATE TABLE store (from_id TEXT, body TEXT); CREATE VIEW messages AS SELECT * FROM store");
    }
    const StoreResult<> result = spool_enqueue_at(perch(), "a", "b");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, StoreError::Kind::Sqlite);
    EXPECT_FALSE(result.error().message.empty());
    // The marker announces a message, so it may only be written once the insert has succeeded.
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(SpoolStore, PerchThatCannotBeCreatedIsAnIoError) {
    test::write_file(root() / "blocker", "");
    // The parent is a regular file, so the directory cannot be made and SQLite is never reached.
    const fs::path perch = root() / "blocker" / "render-owl";

    const StoreResult<> result = spool_enqueue_at(perch, "a", "b");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, StoreError::Kind::Io);
    // Comparing with std::errc matches the portable condition, so the test does not depend on the
    // platform's own error number.
    EXPECT_TRUE(result.error().cause == std::errc::not_a_directory) << result.error().cause.message();
    EXPECT_NE(result.error().describe().find("NotADirectory"), std::string::npos) << result.error().describe();
}

TEST_F(SpoolStore, PathsSqliteCannotTakeAreRefusedBeforeAnythingIsCreated) {
#ifdef _WIN32
    // Windows names are UTF-16; the one that has no UTF-8 form holds a lone surrogate.
    const fs::path not_utf8 = root() / std::wstring(L"bad\xD800") / "perch";
#else
    // The byte 0xff occurs nowhere in valid UTF-8, so this name cannot be passed to SQLite as
    // text.
    const fs::path not_utf8 = root() / "bad\xff" / "perch";
#endif
    // The length of 8 keeps the NUL and what follows it. A C interface would stop there and act on
    // a different path, ending in nul.
    const fs::path with_nul = root() / std::string("nul\0byte", 8);
    for (const fs::path& perch : {not_utf8, with_nul}) {
        const StoreResult<> result = spool_enqueue_at(perch, "a", "b");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, StoreError::Kind::UnusablePath);
        EXPECT_EQ(result.error().describe().find('\0'), std::string::npos);
    }
    // Checked once after both paths: even a parent directory created before the refusal would make
    // the root non-empty.
    EXPECT_TRUE(fs::is_empty(root()));
}

using test::ScopedCurrentDir;

TEST_F(SpoolStore, RelativePerchStartingWithFileIsAFileNotAUri) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows file names hold no ':' or '?'";
#endif
    // Read as a URI this would open a private in-memory database and drop the message.
    const fs::path perch = "file:perch?mode=memory&cache=private&x=";
    {
        // Only the enqueue runs in the changed directory, since the perch must reach it as a
        // relative path. The checks below go through root() and do not depend on the current
        // directory.
        const ScopedCurrentDir here(root());
        ASSERT_STORE_OK(spool_enqueue_at(perch, "a", "kept"));
    }
    // Opened without the create flag, so a missing file fails the test instead of being replaced
    // by a new empty database.
    SqliteProbe probe(root() / perch / "spool.db", SQLITE_OPEN_READONLY);
    EXPECT_EQ(probe.rows("SELECT from_id, body FROM messages"), (std::vector<Row>{{"a", "kept"}}));
    EXPECT_TRUE(fs::exists(root() / perch / ".has-messages"));
}

TEST(SqliteFileName, OnlyALeadingFileSchemeIsDefused) {
    struct Case {
        fs::path path;
        std::string expected;
    };
    // The ./ prefix names the same file but keeps the text from starting with file:, the form
    // SQLite can read as a URI. That match is case-sensitive and covers all five characters, so
    // FILE:a.db and files.db pass unchanged, as does file: further along a path.
    const Case cases[] = {
        {"file:a.db", "./file:a.db"},
        {"file:", "./file:"},
        {"/tmp/file:a.db", "/tmp/file:a.db"},
        {"dir/file:a.db", "dir/file:a.db"},
        {"FILE:a.db", "FILE:a.db"},
        {"files.db", "files.db"},
        {fs::path(u8"spool \u00e9.db"), "spool \xc3\xa9.db"},
    };
    for (const Case& c : cases) {
        const StoreResult<std::string> name = sqlite_file_name(c.path);
        ASSERT_TRUE(name) << c.path;
        EXPECT_EQ(name.value(), c.expected);
    }
}

TEST_F(SpoolStore, ClockReadingIsTruncatedAndRefusedBeforeTheEpoch) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    EXPECT_EQ(secs_since_epoch(epoch), 0);
    // 1999 ms is 1.999 s, and the fraction is dropped, not rounded to 2.
    EXPECT_EQ(secs_since_epoch(epoch + milliseconds(1999)), 1);
    EXPECT_EQ(secs_since_epoch(epoch + seconds(1'700'000'000)), 1'700'000'000);
    // One microsecond before the epoch is the critical reading: truncation towards zero would turn
    // it into 0 and make it look valid, so the sign has to be checked before the conversion. min()
    // is the far end, where simply negating the count would overflow.
    for (const auto reading : {epoch - duration_cast<system_clock::duration>(microseconds(1)), epoch - hours(24),
                               system_clock::time_point::min()}) {
        try {
            (void)secs_since_epoch(reading);
            ADD_FAILURE() << "no fatal error before the epoch";
        } catch (const FatalError& error) {
            // rfind with start position 0 can match only at the beginning, so this tests for a
            // prefix.
            EXPECT_EQ(std::string(error.what()).rfind("System clock before UNIX epoch: ", 0), 0u) << error.what();
        }
    }
    const std::int64_t now = spool_now_secs();
    EXPECT_GT(now, 1'600'000'000);
}

TEST_F(SpoolStore, NoConnectionOutlivesItsCallOnAnyPath) {
    if (!test::can_count_descriptors()) GTEST_SKIP() << "no /proc/self/fd to count descriptors";
    const fs::path not_a_database = root() / "foreign";
    fs::create_directories(not_a_database);
    // This spool is rejected as no database, while the view below gets as far as the insert.
    // Together they cover an early and a late error exit.
    test::write_file(not_a_database / "spool.db", std::string(4096, 'x'));
    const fs::path view = root() / "view";
    fs::create_directories(view);
    {
        SqliteProbe setup(view / "spool.db");
        setup.exec("CREATE TABLE store (from_id TEXT, body TEXT); CREATE VIEW messages AS SELECT * FROM store");
    }
    // One successful call before counting, so that whatever the process opens once and keeps is
    // already part of the baseline.
    ASSERT_STORE_OK(spool_enqueue_at(perch(), "warm", "up"));

    // The count includes the descriptor used to list the directory, but it does so in both
    // readings, so the comparison holds.
    const std::size_t before = test::open_descriptor_count();
    // Repetition makes a leak on any one of the four calls add up to 20 extra descriptors.
    for (int i = 0; i < 20; ++i) {
        EXPECT_STORE_OK(spool_enqueue_at(perch(), "a", "b"));
        EXPECT_FALSE(spool_enqueue_at(not_a_database, "a", "b"));
        EXPECT_FALSE(spool_enqueue_at(view, "a", "b"));
        EXPECT_STORE_OK(open_spool(perch()));
    }
    EXPECT_NO_DESCRIPTOR_LEFT(before);
}

TEST_F(SpoolStore, MarkerFailuresAreSwallowed) {
    fs::create_directories(perch().parent_path());
    test::write_file(perch(), "a file where the perch should be");
    // There is no result to check: the call must simply return without throwing and leave the
    // blocking file as it was.
    mark_has_messages(perch());
    EXPECT_EQ(test::read_file(perch()), "a file where the perch should be");

    // The directory does not exist yet, so this also shows that marking creates it when it can.
    mark_has_messages(root() / "fresh");
    EXPECT_EQ(fs::file_size(root() / "fresh" / ".has-messages"), 0u);
}

// Agent ids take the path through perch_dir_for, under a home that does not exist yet.
class SpoolEnqueue : public ::testing::Test {
protected:
    fs::path home() const { return dir_.path() / "home"; }

private:
    // Must stay declared before home_env_, whose initializer calls home() and so reads this
    // member. Members are destroyed in reverse, so the directory also outlives the environment
    // setting that points into it.
    test::TempDir dir_;
    test::ScopedEnv home_env_{"QOR_HOME", home().string()};
};

TEST_F(SpoolEnqueue, UnsafeIdsAreRefusedBeforeTouchingTheDisk) {
    // The ids ending in -w and a number matter because such an id is split to find its parent's
    // directory: ..-w1 has the parent .., which would lead out of the owlery although the whole id
    // is not a dot name. The explicit length of 3 keeps the NUL inside a\0b.
    const std::string ids[] = {
        "..", "../x", "a/b",   std::string(256, 'a'), std::string("a\0b", 3),
        "",   ".",    "..-w1", "..-vantil",           ".-w3", "../escape-w1",
#ifdef _WIN32
        "a\\b", "x:y",
#endif
    };
    for (const std::string& id : ids) {
        SCOPED_TRACE("id \"" + id + "\"");
        const StoreResult<> result = spool_enqueue(id, "vantil-sync-prompt", "body");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, StoreError::Kind::UnsafeId);
        const std::string line = result.error().describe();
        // One of the ids contains a NUL, so the description cannot simply copy the id through.
        EXPECT_EQ(line.find('\0'), std::string::npos);
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
    // No test step creates the home directory, so its absence after all the ids shows that each
    // refusal came before any directory was made.
    EXPECT_FALSE(fs::exists(home()));
}

TEST_F(SpoolEnqueue, IdsReachTheirFlatOrNestedPerch) {
    ASSERT_STORE_OK(spool_enqueue("render-owl", "vantil-sync-prompt", "flat"));
    ASSERT_STORE_OK(spool_enqueue("render-owl-w2", "vantil-sync-prompt", "nested"));
    const fs::path owlery = home() / "owlery";
    SqliteProbe flat(owlery / "render-owl" / "spool.db");
    EXPECT_EQ(flat.text("SELECT body FROM messages"), "flat");
    // The suffix -w2 is removed to find the parent render-owl, but the nested directory keeps the
    // full id as its name.
    SqliteProbe nested(owlery / "render-owl" / "nested" / "render-owl-w2" / "spool.db");
    EXPECT_EQ(nested.text("SELECT body FROM messages"), "nested");
    EXPECT_TRUE(fs::exists(owlery / "render-owl" / "nested" / "render-owl-w2" / ".has-messages"));
}

TEST_F(SpoolEnqueue, AnIdPastTheNameLimitIsRefusedAndTheLongestFits) {
    // One byte past what the file system allows for one name: no perch could hold it.
    const StoreResult<> refused = spool_enqueue(std::string(256, 'a'), "a", "b");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, StoreError::Kind::UnsafeId);
    EXPECT_FALSE(fs::exists(home()));

    // 255 bytes fit because the id is a path component of its own; spool.db is a separate
    // component and does not count towards the limit.
    const std::string longest(255, 'a');
    ASSERT_STORE_OK(spool_enqueue(longest, "a", "b"));
    SqliteProbe probe(home() / "owlery" / longest / "spool.db");
    EXPECT_EQ(probe.text("SELECT body FROM messages"), "b");
}

}  // namespace
}  // namespace qor
