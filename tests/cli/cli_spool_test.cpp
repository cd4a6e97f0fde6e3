// qor spool list and spool count over flat and nested perches, an older spool without the
// delivered and deferred columns, a spool made by hand with values of other types than its
// columns', perches without a spool, and a spool that is not a database.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "cli/cli_fixture.h"
#include "support/store_schemas.h"
#include "unit/sqlite_probe.h"

namespace qor::test {
namespace {

using Json = nlohmann::ordered_json;
using Args = std::vector<std::string>;

// The SQL texts below write the same number out as a literal, and the expected tables show it as
// 2026-01-01T00:00:00Z.
constexpr std::int64_t NEW_YEAR_2026 = 1767225600;  // 2026-01-01T00:00:00Z

// Longer than 60 characters and with its first line break before the cut, so that one body tests
// both the escape and the shortening.
const std::string LONG_BODY = "line one of a rather long message body\nline two goes on and on and on\nline three";

class CliSpool : public CliTest {
protected:
    void SetUp() override {
        // One flat perch with three rows, the second of them delivered: the count test expects 3
        // messages and 2 undelivered from it.
        const auto render = owlery() / "render-owl";
        add_spool_row(render, "operator", "short", NEW_YEAR_2026);
        add_spool_row(render, "vantil-sync-prompt", LONG_BODY, NEW_YEAR_2026 + 60, 1);
        add_spool_row(render, "peer", "\x1b[31mred\x1b[0m", NEW_YEAR_2026 + 120);
        add_spool_row(render / "nested" / "render-owl-w3", "render-owl", "work item", NEW_YEAR_2026);
        add_spool_row(render / "nested" / "render-owl-vantil", "render-owl", "notes", NEW_YEAR_2026);
        // add_spool_row leaves a marker, as the count of render-owl-w3 shows. Without it this
        // spool must still be found, with marker false.
        std::filesystem::remove(render / "nested" / "render-owl-vantil" / ".has-messages");
        // A parent that has no spool of its own, only a nested worker's.
        add_spool_row(owlery() / "parent-only" / "nested" / "parent-only-w1", "parent-only", "task", NEW_YEAR_2026);
        // A marker without a spool is no spool.
        std::filesystem::create_directories(owlery() / "empty-owl");
        // The count test lists no empty-owl, so a marker alone must not make an entry.
        write_file(owlery() / "empty-owl" / ".has-messages", "");
        // A spool from before the delivered and deferred columns.
        std::filesystem::create_directories(owlery() / "old-owl");
        SqliteProbe old(owlery() / "old-owl" / "spool.db");
        // The old table is made by hand because a spool opened by today's code would already have
        // the newer columns.
        old.exec(OLD_MESSAGES_TABLE_SQL);
        old.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('peer', 'old mail', 1767225600)");
    }

    // The full path as qor prints it, in its errors and in the JSON of spool count; the human
    // table of counts shows paths relative to the owlery.
    std::string perch_text(const std::string& relative) const { return (owlery() / relative).string(); }
};

TEST_F(CliSpool, ListsEveryRowOfAFlatSpoolOldestFirst) {
    const QorRun run = qor({"spool", "list", "render-owl", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The raw member is null in every row here, as each value has the type of its column.
    const auto row = [](int id, const std::string& from, const std::string& body, std::int64_t created, int delivered) {
        return Json{{"id", id},         {"from_id", from},        {"body", body},  {"created_at", created},
                    {"ttl_seconds", 0}, {"delivered", delivered}, {"deferred", 0}, {"raw", nullptr}};
    };
    // JSON carries the bodies whole, with line breaks and escape bytes; shortening and escaping
    // belong to the human form only.
    EXPECT_EQ(json_of(run), Json::array({row(1, "operator", "short", NEW_YEAR_2026, 0),
                                         row(2, "vantil-sync-prompt", LONG_BODY, NEW_YEAR_2026 + 60, 1),
                                         row(3, "peer", "\x1b[31mred\x1b[0m", NEW_YEAR_2026 + 120, 0)}));

    // The human form: fixed columns, times in RFC 3339, every body on one line, control
    // characters shown as escapes, a long body cut at 60 characters.
    const QorRun human = qor({"spool", "list", "render-owl"});
    ASSERT_EQ(human.status, 0) << human.err;
    EXPECT_EQ(human.err, "");
    // The cut counts what is shown, not what is stored: the first line has 38 characters, its line
    // break takes 2 as an escape, 19 more follow, and the ellipsis is the sixtieth.
    EXPECT_EQ(human.out,
              "perch " + perch_text("render-owl") +
                  "\n"
                  "       ID  FROM                  CREATED                    TTL  DELIVERED  DEFERRED  BODY\n"
                  "        1  operator              2026-01-01T00:00:00Z         0          0         0  short\n"
                  "        2  vantil-sync-prompt    2026-01-01T00:01:00Z         0          1         0  "
                  "line one of a rather long message body\\nline two goes on an\xE2\x80\xA6\n"
                  "        3  peer                  2026-01-01T00:02:00Z         0          0         0  "
                  "\\x1b[31mred\\x1b[0m\n");
}

// The user gives only the id; the spool is found in the nested directory of the parent that the id
// begins with, as render-owl-w3 lies in render-owl/nested. That parent needs no spool of its own.
TEST_F(CliSpool, FindsNestedSpoolsThroughPerchInference) {
    struct Case {
        const char* owl;
        const char* from;
        const char* body;
    };
    const Case cases[] = {
        {"render-owl-w3", "render-owl", "work item"},
        {"render-owl-vantil", "render-owl", "notes"},
        {"parent-only-w1", "parent-only", "task"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.owl);
        const QorRun run = qor({"spool", "list", c.owl, "--json"});
        ASSERT_EQ(run.status, 0) << run.err;
        const Json rows = json_of(run);
        // Exactly one row shows that the worker's own spool was read and not the parent's, which
        // has three.
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["from_id"], c.from);
        EXPECT_EQ(rows[0]["body"], c.body);
        EXPECT_EQ(rows[0]["delivered"], 0);
    }
    // The perch of an id is where a send would put it: a missing one is named, not listed empty.
    for (const char* json : {"", "--json"}) {
        SCOPED_TRACE(json);
        Args args{"spool", "list", "ghost-owl-w1"};
        // An empty string would reach qor as an argument of its own, so the human form is asked
        // for by adding nothing.
        if (*json != '\0') args.push_back(json);
        const QorRun missing = qor(args);
        EXPECT_EQ(missing.status, 1);
        EXPECT_EQ(missing.out, "");
        // The expected path shows the inference at work without any directory to go by:
        // ghost-owl-w1 is looked for below ghost-owl/nested.
        EXPECT_EQ(missing.err,
                  "qor: no perch for ghost-owl-w1 at " + perch_text("ghost-owl/nested/ghost-owl-w1") + "\n");
    }
}

TEST_F(CliSpool, ShowsNullWhereAnOlderSpoolLacksAColumn) {
    // The older spool has no delivered or deferred column: null, not the 0 its migration would
    // write, and "-" for people.
    const QorRun old = qor({"spool", "list", "old-owl", "--json"});
    ASSERT_EQ(old.status, 0) << old.err;
    // The columns that are missing are null while raw is null too, so a missing column is not
    // reported as a value of the wrong type.
    EXPECT_EQ(json_of(old), Json::array({Json{{"id", 1},
                                              {"from_id", "peer"},
                                              {"body", "old mail"},
                                              {"created_at", NEW_YEAR_2026},
                                              {"ttl_seconds", 0},
                                              {"delivered", nullptr},
                                              {"deferred", nullptr},
                                              {"raw", nullptr}}}));
    const QorRun human = qor({"spool", "list", "old-owl"});
    // This takes the last line of the output: the search starts before the final line break, finds
    // the one that ends the header, and the text after it is the row.
    EXPECT_EQ(human.out.substr(human.out.rfind('\n', human.out.size() - 2) + 1),
              "        1  peer                  2026-01-01T00:00:00Z         0          -         -  old mail\n");
}

TEST_F(CliSpool, ShowsAValueOfAnotherTypeThanItsColumnsAsNullAndRaw) {
    // A spool made by hand, with columns of no type or without NOT NULL: each member keeps its
    // one type (null where the value is of another), and "raw" shows that value as SQL writes it.
    std::filesystem::create_directories(owlery() / "odd-owl");
    SqliteProbe odd(owlery() / "odd-owl" / "spool.db");
    // A column without a type keeps each value as it was given, so body can hold a blob or the
    // number 42. An INTEGER column keeps 1.5 as it is, because it cannot become a whole number
    // without loss.
    odd.exec(
        "CREATE TABLE messages (id INTEGER PRIMARY KEY, from_id TEXT, body, created_at INTEGER, ttl_seconds, "
        "delivered INTEGER, deferred INTEGER);"
        "INSERT INTO messages VALUES (1, NULL, x'00ff', 1.5, 'five', 0, 0);"
        "INSERT INTO messages VALUES (2, 'peer', 42, 1767225600, 'it''s', 1, NULL);"
        "INSERT INTO messages VALUES (3, 'peer', 'fine', 1767225600, 30, 0, 0)");
    const QorRun mixed = qor({"spool", "list", "odd-owl", "--json"});
    ASSERT_EQ(mixed.status, 0) << mixed.err;
    const Json rows = json_of(mixed);
    ASSERT_EQ(rows.size(), 3u);
    // The NULL in from_id has no entry in raw, while the three values of a wrong type do. That is
    // how a reader tells a stored NULL from a value that did not fit its member.
    EXPECT_EQ(rows[0], (Json{{"id", 1},
                             {"from_id", nullptr},
                             {"body", nullptr},
                             {"created_at", nullptr},
                             {"ttl_seconds", nullptr},
                             {"delivered", 0},
                             {"deferred", 0},
                             {"raw", {{"body", "x'00ff'"}, {"created_at", "1.5"}, {"ttl_seconds", "'five'"}}}}));
    EXPECT_EQ(rows[1]["body"], nullptr);
    EXPECT_EQ(rows[1]["ttl_seconds"], nullptr);
    EXPECT_EQ(rows[1]["deferred"], nullptr) << "a stored NULL";
    // The text it's comes back with its quote doubled and in quotes, so it can be told from a
    // number or a blob.
    EXPECT_EQ(rows[1]["raw"], (Json{{"body", "42"}, {"ttl_seconds", "'it''s'"}}));
    EXPECT_EQ(rows[2]["ttl_seconds"], 30);
    // Another row's odd values must not affect this one: its 30 is an integer in the same untyped
    // column, so nothing is left for raw.
    EXPECT_EQ(rows[2]["raw"], nullptr);
    // Every member has the one type of its column, or null.
    const std::map<std::string, bool (Json::*)() const noexcept> types = {{"id", &Json::is_number_integer},
                                                                          {"from_id", &Json::is_string},
                                                                          {"body", &Json::is_string},
                                                                          {"created_at", &Json::is_number_integer},
                                                                          {"ttl_seconds", &Json::is_number_integer},
                                                                          {"delivered", &Json::is_number_integer},
                                                                          {"deferred", &Json::is_number_integer},
                                                                          {"raw", &Json::is_object}};
    for (const Json& row : rows) {
        // Equal sizes rule out a missing member, and types.at throws for a name that the map does
        // not know, so a new member of the JSON needs an entry above.
        ASSERT_EQ(row.size(), types.size());
        for (const auto& [name, value] : row.items())
            EXPECT_TRUE(value.is_null() || (value.*types.at(name))()) << name << ": " << value;
    }
    // People see the value of another type as SQL writes it too, a NULL as NULL.
    const QorRun table = qor({"spool", "list", "odd-owl"});
    ASSERT_EQ(table.status, 0) << table.err;
    // The leading line break ties the match to the start of a row, and the spaces in it check the
    // columns as well.
    EXPECT_NE(table.out.find(
                  "\n        1  NULL                  1.5                     'five'          0         0  x'00ff'\n"),
              std::string::npos)
        << table.out;
}

TEST_F(CliSpool, ShowsEveryTimeOfTheFourDigitYearsAndTheNumberOutsideThem) {
    // Past 2262 a time no longer fits the system clock's nanoseconds; its text is still the
    // calendar's.
    std::filesystem::create_directories(owlery() / "far-owl");
    SqliteProbe far(owlery() / "far-owl" / "spool.db");
    // The rows stand at the edges. 9223372037 is the first whole second that 64-bit nanoseconds
    // cannot hold, as they end near 9223372036.85. 253402300799 is the last second of the year
    // 9999; one more, or one before 1970, is shown as the bare number.
    far.exec(
        "CREATE TABLE messages (id INTEGER PRIMARY KEY, from_id TEXT, body TEXT, created_at INTEGER, "
        "ttl_seconds INTEGER, delivered INTEGER, deferred INTEGER);"
        "INSERT INTO messages VALUES (1, 'peer', 'a', 0, 0, 0, 0), (2, 'peer', 'b', 9223372037, 0, 0, 0),"
        " (3, 'peer', 'c', 253402300799, 0, 0, 0), (4, 'peer', 'd', 253402300800, 0, 0, 0),"
        " (5, 'peer', 'e', -1, 0, 0, 0)");
    const QorRun run = qor({"spool", "list", "far-owl"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Skips the perch line and the header: from BODY on, the next line break ends the header, and
    // the rows begin after it.
    EXPECT_EQ(run.out.substr(run.out.find("\n", run.out.find("BODY")) + 1),
              "        1  peer                  1970-01-01T00:00:00Z         0          0         0  a\n"
              "        2  peer                  2262-04-11T23:47:17Z         0          0         0  b\n"
              "        3  peer                  9999-12-31T23:59:59Z         0          0         0  c\n"
              "        4  peer                  253402300800                 0          0         0  d\n"
              "        5  peer                  -1                           0          0         0  e\n");
}

// Without an id there is nothing to sort by, so the rows come in the order in which they were
// inserted here.
TEST_F(CliSpool, ListsATableWithoutAnIdColumnInSqlitesOwnOrder) {
    std::filesystem::create_directories(owlery() / "no-id-owl");
    SqliteProbe no_id(owlery() / "no-id-owl" / "spool.db");
    no_id.exec(
        "CREATE TABLE messages (from_id TEXT, body TEXT); INSERT INTO messages VALUES ('a', 'first'), ('b', "
        "'second')");
    const Json unnumbered = json_of(qor({"spool", "list", "no-id-owl", "--json"}));
    ASSERT_EQ(unnumbered.size(), 2u);
    // A table that lacks even the id is still listed: each column it does not have becomes null,
    // as created_at does below.
    EXPECT_EQ(unnumbered[0]["id"], nullptr);
    EXPECT_EQ(unnumbered[0]["body"], "first");
    EXPECT_EQ(unnumbered[1]["body"], "second");
    EXPECT_EQ(unnumbered[1]["created_at"], nullptr);
}

TEST_F(CliSpool, CountsEveryFlatAndNestedSpool) {
    const QorRun run = qor({"spool", "count", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    // One expected entry; error is null in all of them because each of these spools can be read.
    const auto count = [&](const std::string& owl, const std::string& perch, int messages, int undelivered,
                           bool marker) {
        return Json{{"owl", owl},           {"perch", perch_text(perch)},
                    {"messages", messages}, {"undelivered", undelivered},
                    {"marker", marker},     {"error", nullptr}};
    };
    // The entries are sorted by owl and not by place, so a nested worker can stand before a flat
    // perch. The row of old-owl counts as undelivered although its table has no delivered column,
    // and parent-only has no entry, having no spool of its own.
    EXPECT_EQ(json_of(run), Json::array({count("old-owl", "old-owl", 1, 1, false),
                                         count("parent-only-w1", "parent-only/nested/parent-only-w1", 1, 1, true),
                                         count("render-owl", "render-owl", 3, 2, true),
                                         count("render-owl-vantil", "render-owl/nested/render-owl-vantil", 1, 1, false),
                                         count("render-owl-w3", "render-owl/nested/render-owl-w3", 1, 1, true)}));

    const QorRun human = qor({"spool", "count"});
    ASSERT_EQ(human.status, 0) << human.err;
    EXPECT_EQ(human.err, "");
    // The first two columns are as wide as the longest owl and the longest path, both of
    // render-owl-vantil, plus two spaces. A longer name in SetUp means new spacing here and in the
    // test of the broken spool.
    EXPECT_EQ(human.out, "owlery " + owlery().string() +
                             "\n"
                             "OWL                PERCH                                MESSAGES  UNDELIVERED  MARKER\n"
                             "old-owl            old-owl                                     1            1  no\n"
                             "parent-only-w1     parent-only/nested/parent-only-w1           1            1  yes\n"
                             "render-owl         render-owl                                  3            2  yes\n"
                             "render-owl-vantil  render-owl/nested/render-owl-vantil         1            1  no\n"
                             "render-owl-w3      render-owl/nested/render-owl-w3             1            1  yes\n");
}

TEST_F(CliSpool, ShowsEveryBodyOnOneLineThatCannotSteerTheTerminal) {
    // The limit itself: 60 characters are shown whole, and one more makes the cell 59 characters
    // and an ellipsis.
    const std::string sixty(60, 'x');
    struct Case {
        const char* what;
        std::string body;
        std::string cell;  // the BODY cell of the human table
    };
    // Some literals are split because a hex escape in C++ takes every hex digit that follows: \x9B
    // and 2J written together would be read as one escape, \x9B2. In the last case 58 x, a
    // two-byte letter and zz make 61 characters; 59 of them are kept, which are 60 bytes, so the
    // cut goes by characters and not bytes.
    const Case cases[] = {
        {"line breaks and tabs", "a\r\nb\tc", "a\\r\\nb\\tc"},
        {"an ANSI colour", "\x1b[31mred", "\\x1b[31mred"},
        {"a C1 control sequence introducer",
         "\xC2\x9B"
         "2J",
         "\\u{9B}2J"},
        {"a right-to-left override",
         "abc\xE2\x80\xAE"
         "fdp.exe",
         "abc\\u{202E}fdp.exe"},
        {"an isolate and its end",
         "\xE2\x81\xA7"
         "x\xE2\x81\xA9",
         "\\u{2067}x\\u{2069}"},
        {"the line and paragraph separators",
         "a\xE2\x80\xA8"
         "b\xE2\x80\xA9",
         "a\\u{2028}b\\u{2029}"},
        {"a zero width space and a byte order mark, which show as nothing",
         "a\xE2\x80\x8B"
         "b\xEF\xBB\xBF",
         "a\\u{200B}b\\u{FEFF}"},
        {"DEL", "a\x7F", "a\\x7f"},
        {"bytes that are not UTF-8", "a\xFF\xE2\x82", "a\\xff\\xe2\\x82"},
        {"non-ASCII kept", "d\xC3\xA9j\xC3\xA0", "d\xC3\xA9j\xC3\xA0"},
        {"exactly 60 characters", sixty, sixty},
        {"61 characters", sixty + "y", std::string(59, 'x') + "\xE2\x80\xA6"},
        {"a cut after a two-byte character", std::string(58, 'x') + "\xC3\xA9zz",
         std::string(58, 'x') + "\xC3\xA9\xE2\x80\xA6"},
    };
    // Each case has a perch of its own, so its list holds one row and the row's text runs to the
    // end of the output.
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string owl = "case-" + std::to_string(index++);
        add_spool_row(owlery() / owl, "peer", c.body, NEW_YEAR_2026);
        const QorRun human = qor({"spool", "list", owl});
        ASSERT_EQ(human.status, 0) << human.err;
        // The output is the perch line, the header and the row; each line break found marks where
        // the next part starts.
        const std::size_t header_start = human.out.find('\n') + 1;
        const std::size_t row_start = human.out.find('\n', header_start) + 1;
        const std::string header = human.out.substr(header_start, row_start - header_start);
        const std::string row = human.out.substr(row_start);
        // The cell is found by the place of BODY in the header. That works in bytes because
        // everything before it in the row is ASCII and fits its column.
        EXPECT_EQ(row.substr(header.find("BODY")), c.cell + "\n");
        // JSON keeps the body whole; bytes that are not UTF-8 become U+FFFD there.
        const Json rows = json_of(qor({"spool", "list", owl, "--json"}));
        ASSERT_EQ(rows.size(), 1u);
        // Valid text must come back unchanged, with the very characters that the table shows as
        // escapes.
        if (is_valid_utf8(c.body)) {
            EXPECT_EQ(rows[0]["body"], c.body);
        } else {
            // Only one case is not UTF-8, so its result is written out. The byte ff gives one
            // U+FFFD, and the cut-off pair e2 82 gives one for both, while the table above shows
            // all three bytes. A second case of this kind needs its own expected text.
            EXPECT_EQ(rows[0]["body"], "a\xEF\xBF\xBD\xEF\xBF\xBD");
        }
    }
}

TEST_F(CliSpool, ASpoolThatIsNotADatabaseFailsAndIsLeftAsItWas) {
    std::filesystem::create_directories(owlery() / "bad-owl");
    // The perch is added here and not in SetUp, since it makes every spool count end with status
    // 1.
    write_file(owlery() / "bad-owl" / "spool.db", "plain text");
    // The same sentence is expected in three places: the error of list, the error of count and the
    // error member of the JSON entry.
    const std::string error = "cannot read " + perch_text("bad-owl/spool.db") +
                              ": SQLite error 26 (extended 26): file is not a database";

    for (const char* json : {"", "--json"}) {
        SCOPED_TRACE(json);
        Args args{"spool", "list", "bad-owl"};
        if (*json != '\0') args.push_back(json);
        const QorRun list = qor(args);
        EXPECT_EQ(list.status, 1);
        // A failed list prints nothing on standard output, not even an empty array with --json, so
        // a script cannot take it for an empty spool.
        EXPECT_EQ(list.out, "");
        EXPECT_EQ(list.err, "qor: " + error + "\n");
    }

    // The other spools are still counted, and the one that cannot be read is an entry too,
    // with its error in place of the numbers.
    const QorRun count = qor({"spool", "count", "--json"});
    // One unreadable spool makes the status 1, but the output is still complete JSON and can be
    // used.
    EXPECT_EQ(count.status, 1);
    const Json counts = json_of(count);
    // The five spools of SetUp and this one, which comes first because the entries are sorted by
    // owl.
    ASSERT_EQ(counts.size(), 6u);
    EXPECT_EQ(counts[0], (Json{{"owl", "bad-owl"},
                               {"perch", perch_text("bad-owl")},
                               {"messages", nullptr},
                               {"undelivered", nullptr},
                               {"marker", false},
                               {"error", error}}));
    // The error belongs to its own entry and does not spread to the spools that could be read.
    EXPECT_EQ(counts[1]["error"], nullptr);
    EXPECT_EQ(count.err, "qor: " + error + "\n");
    const QorRun human = qor({"spool", "count"});
    EXPECT_EQ(human.status, 1);
    // A dash stands where the number is not known; a 0 would say that the spool is empty.
    EXPECT_NE(human.out.find("\nbad-owl            bad-owl                                     -            -  no\n"),
              std::string::npos)
        << human.out;
    // Neither list nor count may create tables in the file, replace it or move it aside; its text
    // must be the same after four commands.
    EXPECT_EQ(read_file(owlery() / "bad-owl" / "spool.db"), "plain text");
}

}  // namespace
}  // namespace qor::test
