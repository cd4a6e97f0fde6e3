// qor spool list and spool count over flat and nested perches, an older spool without the
// delivered and deferred columns, perches without a spool, and a spool that is not a database.
#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"
#include "cli/cli_fixture.h"
#include "unit/sqlite_probe.h"

namespace qor::test {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::int64_t NEW_YEAR_2026 = 1767225600;  // 2026-01-01T00:00:00Z

const std::string LONG_BODY = "line one of a rather long message body\nline two goes on and on and on\nline three";

class CliSpool : public CliTest {
protected:
    void SetUp() override {
        const auto render = owlery() / "render-owl";
        add_spool_row(render, "operator", "short", NEW_YEAR_2026);
        add_spool_row(render, "vantil-sync-prompt", LONG_BODY, NEW_YEAR_2026 + 60, 1);
        add_spool_row(render, "peer", "\x1b[31mred\x1b[0m", NEW_YEAR_2026 + 120);
        add_spool_row(render / "nested" / "render-owl-w3", "render-owl", "work item", NEW_YEAR_2026);
        add_spool_row(render / "nested" / "render-owl-vantil", "render-owl", "notes", NEW_YEAR_2026);
        std::filesystem::remove(render / "nested" / "render-owl-vantil" / ".has-messages");
        // A parent that has no spool of its own, only a nested worker's.
        add_spool_row(owlery() / "parent-only" / "nested" / "parent-only-w1", "parent-only", "task", NEW_YEAR_2026);
        // A marker without a spool is no spool.
        std::filesystem::create_directories(owlery() / "empty-owl");
        write_file(owlery() / "empty-owl" / ".has-messages", "");
        // A spool from before the delivered and deferred columns.
        std::filesystem::create_directories(owlery() / "old-owl");
        SqliteProbe old(owlery() / "old-owl" / "spool.db");
        old.exec(
            "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
            "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0);"
            "INSERT INTO messages (from_id, body, created_at) VALUES ('peer', 'old mail', 1767225600)");
    }

    std::string perch_text(const std::string& relative) const { return (owlery() / relative).string(); }
};

TEST_F(CliSpool, ListsEveryRowOfAFlatSpoolOldestFirst) {
    const QorRun run = qor({"spool", "list", "render-owl", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto row = [](int id, const std::string& from, const std::string& body, std::int64_t created, int delivered) {
        return Json{{"id", id},         {"from_id", from},        {"body", body}, {"created_at", created},
                    {"ttl_seconds", 0}, {"delivered", delivered}, {"deferred", 0}};
    };
    EXPECT_EQ(json_of(run), Json::array({row(1, "operator", "short", NEW_YEAR_2026, 0),
                                         row(2, "vantil-sync-prompt", LONG_BODY, NEW_YEAR_2026 + 60, 1),
                                         row(3, "peer", "\x1b[31mred\x1b[0m", NEW_YEAR_2026 + 120, 0)}));

    // The human form: times in RFC 3339, every body on one line, control characters shown as
    // escapes, a long body cut at 60 characters.
    const QorRun human = qor({"spool", "list", "render-owl"});
    ASSERT_EQ(human.status, 0) << human.err;
    EXPECT_EQ(human.out,
              "perch " + perch_text("render-owl") +
                  "\n"
                  "ID  FROM                CREATED               TTL  DELIVERED  DEFERRED  BODY\n"
                  " 1  operator            2026-01-01T00:00:00Z    0          0         0  short\n"
                  " 2  vantil-sync-prompt  2026-01-01T00:01:00Z    0          1         0  "
                  "line one of a rather long message body\\nline two goes on an\xE2\x80\xA6\n"
                  " 3  peer                2026-01-01T00:02:00Z    0          0         0  \\x1b[31mred\\x1b[0m\n");
}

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
        {"old-owl", "peer", "old mail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.owl);
        const QorRun run = qor({"spool", "list", c.owl, "--json"});
        ASSERT_EQ(run.status, 0) << run.err;
        const Json rows = json_of(run);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["from_id"], c.from);
        EXPECT_EQ(rows[0]["body"], c.body);
        EXPECT_EQ(rows[0]["delivered"], 0) << "an older spool reads 0, as its migration would give";
        EXPECT_EQ(rows[0]["deferred"], 0);
    }
    const QorRun missing = qor({"spool", "list", "ghost-owl-w1"});
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(missing.out, "perch " + perch_text("ghost-owl/nested/ghost-owl-w1") + "\nno messages\n");
    EXPECT_EQ(json_of(qor({"spool", "list", "ghost-owl-w1", "--json"})), Json::array());
}

TEST_F(CliSpool, CountsEveryFlatAndNestedSpool) {
    const QorRun run = qor({"spool", "count", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto count = [&](const std::string& owl, const std::string& perch, int messages, int undelivered,
                           bool marker) {
        return Json{{"owl", owl},
                    {"perch", perch_text(perch)},
                    {"messages", messages},
                    {"undelivered", undelivered},
                    {"marker", marker}};
    };
    EXPECT_EQ(json_of(run), Json::array({count("old-owl", "old-owl", 1, 1, false),
                                         count("parent-only-w1", "parent-only/nested/parent-only-w1", 1, 1, true),
                                         count("render-owl", "render-owl", 3, 2, true),
                                         count("render-owl-vantil", "render-owl/nested/render-owl-vantil", 1, 1, false),
                                         count("render-owl-w3", "render-owl/nested/render-owl-w3", 1, 1, true)}));

    const QorRun human = qor({"spool", "count"});
    ASSERT_EQ(human.status, 0) << human.err;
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
    const std::string sixty(60, 'x');
    struct Case {
        const char* what;
        std::string body;
        std::string cell;  // the BODY cell of the human table
    };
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
        {"DEL", "a\x7F", "a\\x7f"},
        {"bytes that are not UTF-8", "a\xFF\xE2\x82", "a\\xff\\xe2\\x82"},
        {"non-ASCII kept", "d\xC3\xA9j\xC3\xA0", "d\xC3\xA9j\xC3\xA0"},
        {"exactly 60 characters", sixty, sixty},
        {"61 characters", sixty + "y", std::string(59, 'x') + "\xE2\x80\xA6"},
        {"a cut after a two-byte character", std::string(58, 'x') + "\xC3\xA9zz",
         std::string(58, 'x') + "\xC3\xA9\xE2\x80\xA6"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string owl = "case-" + std::to_string(index++);
        add_spool_row(owlery() / owl, "peer", c.body, NEW_YEAR_2026);
        const QorRun human = qor({"spool", "list", owl});
        ASSERT_EQ(human.status, 0) << human.err;
        const std::size_t header_start = human.out.find('\n') + 1;
        const std::size_t row_start = human.out.find('\n', header_start) + 1;
        const std::string header = human.out.substr(header_start, row_start - header_start);
        const std::string row = human.out.substr(row_start);
        EXPECT_EQ(row.substr(header.find("BODY")), c.cell + "\n");
        // JSON keeps the body whole; bytes that are not UTF-8 become U+FFFD there.
        const Json rows = json_of(qor({"spool", "list", owl, "--json"}));
        ASSERT_EQ(rows.size(), 1u);
        if (is_valid_utf8(c.body)) {
            EXPECT_EQ(rows[0]["body"], c.body);
        } else {
            EXPECT_EQ(rows[0]["body"], "a\xEF\xBF\xBD\xEF\xBF\xBD");
        }
    }
}

TEST_F(CliSpool, ASpoolThatIsNotADatabaseFailsAndIsLeftAsItWas) {
    std::filesystem::create_directories(owlery() / "bad-owl");
    write_file(owlery() / "bad-owl" / "spool.db", "plain text");

    const QorRun list = qor({"spool", "list", "bad-owl"});
    EXPECT_EQ(list.status, 1);
    EXPECT_EQ(list.out, "");
    EXPECT_EQ(list.err, "qor: cannot read " + perch_text("bad-owl/spool.db") +
                            ": SQLite error 26 (extended 26): file is not a database\n");

    // The other spools are still counted, and the failure is named after them.
    const QorRun count = qor({"spool", "count", "--json"});
    EXPECT_EQ(count.status, 1);
    EXPECT_EQ(json_of(count).size(), 5u);
    EXPECT_EQ(count.err, "qor: cannot count " + perch_text("bad-owl") +
                             ": SQLite error 26 (extended 26): file is not a database\n");
    EXPECT_EQ(read_file(owlery() / "bad-owl" / "spool.db"), "plain text");
}

}  // namespace
}  // namespace qor::test
