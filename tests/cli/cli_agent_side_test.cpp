// qor register, unregister, spool take and spool purge: an operator doing by hand what an
// agent does for itself, through the library's own calls, against rows written as the sending
// side and the agents write them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <qor/registry.h>
#include <qor/spool.h>

#include "cli/cli_fixture.h"
#include "unit/sqlite_probe.h"

namespace qor::test {
namespace {

using Json = nlohmann::ordered_json;
using Rows = std::vector<std::vector<std::optional<std::string>>>;

constexpr std::int64_t NEW_YEAR_2026 = 1767225600;  // 2026-01-01T00:00:00Z

std::string joined(const std::vector<std::string>& args) {
    std::string text = "qor";
    for (const std::string& arg : args) text += " " + arg;
    return text;
}

// Looks at the registry and the spool of render-owl straight through SQLite, so that what qor
// prints is checked against the rows on disk and not against qor's own reading of them.
class CliAgentSide : public CliTest {
protected:
    std::filesystem::path perch() const { return owlery() / "render-owl"; }

    // Opens the registry anew for each call and so sees what the last command left. Cells come
    // back as optional text, which is why a pid is compared as "4241" and not as a number.
    Rows agents() const {
        SqliteProbe registry(owlery() / REGISTRY_FILE_NAME);
        return registry.rows("SELECT id, address, pid FROM agents ORDER BY id");
    }

    // The delivered column is what take changes and purge goes by, so id and delivered are enough
    // to tell which messages still wait.
    Rows messages() const {
        SqliteProbe spool(perch() / SPOOL_FILE_NAME);
        return spool.rows("SELECT id, delivered FROM messages ORDER BY id");
    }
};

// Registers one id twice with a different address and pid. The second call must leave a single row
// with the new values: an added row would show up as a second entry in agents().
TEST_F(CliAgentSide, RegisterWritesTheRowAndReplacesAnEarlierOne) {
    const QorRun first = qor({"register", "render-owl", "127.0.0.1:41234", "--pid", "4241"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "registered render-owl at 127.0.0.1:41234, pid 4241\n");
    EXPECT_EQ(agents(), (Rows{{"render-owl", "127.0.0.1:41234", "4241"}}));

    const QorRun second = qor({"register", "render-owl", "[::1]:4000", "--pid", "4242"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "registered render-owl at [::1]:4000, pid 4242\n");
    EXPECT_EQ(agents(), (Rows{{"render-owl", "[::1]:4000", "4242"}}));
    SqliteProbe registry(owlery() / REGISTRY_FILE_NAME);
    const std::string started = registry.text("SELECT started FROM agents");
    // The length of a time like 2026-01-01T00:00:00Z: ten characters of date, the T, eight of time
    // and the Z. The value itself depends on the clock and cannot be compared.
    EXPECT_EQ(started.size(), 20u);
    EXPECT_EQ(started.back(), 'Z');

    // qor agents reads it as the router does.
    const QorRun listed = qor({"agents", "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(json_of(listed)[0]["pid"], 4242);
    EXPECT_EQ(json_of(listed)[0]["loopback"], true);
}

// Each case runs against an empty root, and the snapshot after it must still be empty: arguments
// are checked before any directory or database file is made, so one case cannot disturb the next.
TEST_F(CliAgentSide, RefusesWhatCannotBeARowAndCreatesNothing) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::string bad_address =
        "qor: ADDRESS: not an address like 127.0.0.1:41234 or [::1]:41234\nRun qor --help for the commands.\n";
    // Status 2 goes with a command line that does not parse, status 1 with an id that is no safe
    // path component. Pid 4294967296 is 2^32, one more than 32 bits can hold. The id "..-w1" is
    // refused for the parent named before its suffix, "..", and the message speaks of a parent id
    // for that reason.
    const Case cases[] = {
        {{"register", "render-owl", "localhost:4000", "--pid", "4242"}, 2, bad_address},
        {{"register", "render-owl", "127.0.0.1", "--pid", "4242"}, 2, bad_address},
        {{"register", "render-owl", "127.0.0.1:1", "--pid", "-1"}, 2, ""},
        {{"register", "render-owl", "127.0.0.1:1", "--pid", "4294967296"}, 2, ""},
        // qor's own pid would be dead the moment it exits: the row must name the agent's.
        {{"register", "render-owl", "127.0.0.1:1"}, 2, "qor: --pid is required\nRun qor --help for the commands.\n"},
        {{"register", "../x", "127.0.0.1:1", "--pid", "4242"},
         1,
         "qor: cannot register ../x: Unsafe agent id: agent id \"../x\" is not a single safe path component\n"},
        {{"unregister", "../x"},
         1,
         "qor: cannot unregister ../x: Unsafe agent id: agent id \"../x\" is not a single safe path component\n"},
        {{"spool", "take", "..-w1"}, 1, "qor: Unsafe agent id: parent id \"..\" is not a single safe path component\n"},
        {{"spool", "purge", "a/b"}, 1, "qor: Unsafe agent id: agent id \"a/b\" is not a single safe path component\n"},
        {{"spool", "take", "render-owl", "--limit", "0"}, 2, ""},
        {{"spool", "take"}, 2, ""},
        {{"unregister"}, 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const QorRun run = qor(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, "");
        // An empty err in a case means that only the status and the empty output are checked, not
        // the wording.
        if (!c.err.empty()) {
            EXPECT_EQ(run.err, c.err);
        }
        EXPECT_TRUE(snapshot(root()).empty()) << "a refused command created something";
    }
}

// Goes from a pid that does not match, to the one that does, to a row already gone. other-owl
// stays in the registry until the end, so a command that removed more than the named row would be
// noticed.
TEST_F(CliAgentSide, UnregisterRemovesTheRowOnlyWhileItHoldsTheGivenPid) {
    register_agent("render-owl", "127.0.0.1:1", "4242");
    register_agent("other-owl", "127.0.0.1:2", "7");

    // Removing nothing fails: the operator named an id or a pid that is not there.
    const QorRun other_pid = qor({"unregister", "render-owl", "--pid", "4243"});
    EXPECT_EQ(other_pid.status, 1);
    EXPECT_EQ(other_pid.out, "");
    EXPECT_EQ(other_pid.err, "qor: no row of render-owl with pid 4243\n");
    // The failed attempt must leave both rows in place.
    EXPECT_EQ(agents().size(), 2u);
    const QorRun own_pid = qor({"unregister", "render-owl", "--pid", "4242"});
    ASSERT_EQ(own_pid.status, 0) << own_pid.err;
    EXPECT_EQ(own_pid.out, "unregistered render-owl\n");
    // The first pair fixes the element type of the list; the bare braces after it convert to that
    // type. Both forms must fail now that the row is gone, and only the one given --pid names a
    // pid.
    for (const auto& [args, error] :
         {std::pair{std::vector<std::string>{"unregister", "render-owl"}, "qor: no row of render-owl\n"},
          {std::vector<std::string>{"unregister", "render-owl", "--pid", "4242"},
           "qor: no row of render-owl with pid 4242\n"}}) {
        SCOPED_TRACE(joined(args));
        const QorRun gone = qor(args);
        EXPECT_EQ(gone.status, 1);
        EXPECT_EQ(gone.out, "");
        EXPECT_EQ(gone.err, error);
    }
    // Without --pid, whatever the row holds.
    const QorRun any = qor({"unregister", "other-owl"});
    EXPECT_EQ(any.status, 0) << any.err;
    EXPECT_EQ(any.out, "unregistered other-owl\n");
    EXPECT_EQ(agents(), Rows{});
}

TEST_F(CliAgentSide, ARegistryOrSpoolThatIsNotThereIsNotCreated) {
    // The home itself has to exist, since a missing one is an error of its own. Only the registry
    // and the spool are absent here, and the snapshot is taken with the home in it.
    std::filesystem::create_directories(home());
    const TreeSnapshot before = snapshot(root());
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    // unregister fails, as it was told to remove something that is not there. take and purge
    // succeed, because no spool simply means no messages; with --json that is still a valid, empty
    // array.
    const Case cases[] = {
        {{"unregister", "render-owl"}, 1, "", "qor: no row of render-owl\n"},
        {{"unregister", "render-owl", "--pid", "7"}, 1, "", "qor: no row of render-owl with pid 7\n"},
        {{"spool", "take", "render-owl"}, 0, "perch " + perch().string() + "\nno messages waiting\n", ""},
        {{"spool", "take", "render-owl", "--json"}, 0, "[]\n", ""},
        {{"spool", "purge", "render-owl"}, 0, "purged 0 messages from the spool of render-owl\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const QorRun run = qor(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(snapshot(root()), before) << "created something";
    }
}

// A mistyped --home or QOR_HOME is never taken for an empty registry or spool.
TEST_F(CliAgentSide, AMissingHomeIsAnErrorAndIsNotCreated) {
    const std::filesystem::path nowhere = root() / "nowhere";
    struct MissingHome {
        std::vector<std::string> option;
        std::string error;
    };
    // The error names where the path came from, so each way of choosing a home needs its own text.
    // With no option the path comes from QOR_HOME in the environment; --home takes precedence over
    // it.
    const MissingHome homes[] = {
        {{}, "qor: no home at " + home().string() + " (chosen by QOR_HOME)\n"},
        {{"--home", nowhere.string()}, "qor: no home at " + nowhere.string() + " (chosen by --home)\n"},
    };
    for (const MissingHome& missing : homes) {
        for (const std::vector<std::string>& command : {std::vector<std::string>{"unregister", "render-owl"},
                                                        {"unregister", "render-owl", "--pid", "7"},
                                                        {"spool", "take", "render-owl"},
                                                        {"spool", "take", "render-owl", "--json"},
                                                        {"spool", "purge", "render-owl"}}) {
            // --home goes before the subcommand, as an option of qor itself, so the command's
            // words are appended after it.
            std::vector<std::string> args = missing.option;
            args.insert(args.end(), command.begin(), command.end());
            SCOPED_TRACE(joined(args));
            const QorRun run = qor(args);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, missing.error);
            EXPECT_TRUE(snapshot(root()).empty()) << "created something";
        }
    }
}

// Three rows get the ids 1 to 3 in order of insertion, and row 2 is already delivered. The first
// take is limited to one message and gets row 1; the second gets row 3 and must pass over row 2.
TEST_F(CliAgentSide, TakePrintsTheWaitingMessagesOnceAndMarksThemDelivered) {
    const std::string long_body(100, 'x');
    add_spool_row(perch(), "operator", "first\nline", NEW_YEAR_2026);
    add_spool_row(perch(), "peer", "already read", NEW_YEAR_2026, 1);
    add_spool_row(perch(), "peer", long_body, NEW_YEAR_2026 + 60);

    const QorRun first = qor({"spool", "take", "render-owl", "--limit", "1", "--json"});
    ASSERT_EQ(first.status, 0) << first.err;
    // The array spool list --json prints, with the row as it now stands.
    EXPECT_EQ(json_of(first), Json::array({Json{{"id", 1},
                                                {"from_id", "operator"},
                                                {"body", "first\nline"},
                                                {"created_at", NEW_YEAR_2026},
                                                {"ttl_seconds", 0},
                                                {"delivered", 1},
                                                {"deferred", 0}}}));
    // Row 3 still waits after the first take, so the marker has to stay; it goes only when the
    // second take empties the spool.
    EXPECT_TRUE(std::filesystem::exists(perch() / HAS_MESSAGES_MARKER));

    // The human form shows a body whole: the message is not waiting any more.
    const QorRun rest = qor({"spool", "take", "render-owl"});
    ASSERT_EQ(rest.status, 0) << rest.err;
    EXPECT_EQ(rest.out, "perch " + perch().string() +
                            "\n"
                            "ID  FROM  CREATED               TTL  DELIVERED  DEFERRED  BODY\n"
                            " 3  peer  2026-01-01T00:01:00Z    0          1         0  " +
                            long_body + "\n");
    EXPECT_FALSE(std::filesystem::exists(perch() / HAS_MESSAGES_MARKER));
    EXPECT_EQ(messages(), (Rows{{"1", "1"}, {"2", "1"}, {"3", "1"}}));
    // A third take finds nothing: a message is handed out once.
    EXPECT_EQ(qor({"spool", "take", "render-owl", "--json"}).out, "[]\n");
}

// Row 1 is delivered, row 2 waits and row 3 has expired, so two rows go and row 2 stays. A second
// purge then has nothing left to remove.
TEST_F(CliAgentSide, PurgeRemovesOnlyWhatNoLongerWaits) {
    add_spool_row(perch(), "peer", "read", NEW_YEAR_2026, 1);
    add_spool_row(perch(), "peer", "waiting", NEW_YEAR_2026);
    {
        SqliteProbe spool(perch() / SPOOL_FILE_NAME);
        // Created at second 1 with a life of one second, so it ran out long ago although it was
        // never delivered. The inner block closes this connection before qor opens the spool.
        spool.exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('peer', 'stale', 1, 1)");
    }
    const QorRun run = qor({"spool", "purge", "render-owl"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "purged 2 messages from the spool of render-owl\n");
    EXPECT_EQ(messages(), (Rows{{"2", "0"}}));
    EXPECT_EQ(qor({"spool", "purge", "render-owl"}).out, "purged 0 messages from the spool of render-owl\n");
}

TEST_F(CliAgentSide, HelpSaysWhatEachCommandDoes) {
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"register"}, {"unregister"}, {"spool", "take"}, {"spool", "purge"}}) {
        SCOPED_TRACE(joined(command));
        std::vector<std::string> args = command;
        args.push_back("--help");
        const QorRun run = qor(args);
        EXPECT_EQ(run.status, 0);
        // The first line, which describes the command, must be longer than 20 characters. The
        // usage check below needs a newline in the text, so output without any cannot pass both.
        EXPECT_GT(run.out.find('\n'), 20u) << run.out;
        EXPECT_NE(run.out.find("\nUsage: " + joined(command) + " [OPTIONS]"), std::string::npos) << run.out;
    }
    const QorRun top = qor({"--help"});
    // A newline and two spaces before the name, and a space after it, match an entry in the
    // command list and not a mention of the word inside some description.
    for (const char* name : {"register", "unregister"})
        EXPECT_NE(top.out.find("\n  " + std::string(name) + " "), std::string::npos) << name;
    const QorRun spool = qor({"spool", "--help"});
    for (const char* name : {"take", "purge"})
        EXPECT_NE(spool.out.find("\n  " + std::string(name) + " "), std::string::npos) << name;
}

}  // namespace
}  // namespace qor::test
