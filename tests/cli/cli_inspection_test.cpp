// What qor's inspections leave behind (nothing, in a missing home as in a full one), which
// home a run uses, and how it answers bad command lines: exit status 2 for usage, 1 for a
// refusal, "qor: " before every error, help at every level.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli_fixture.h"
#include "platform/platform.h"

namespace qor::test {
namespace {

using Args = std::vector<std::string>;

// Every inspection, with and without --json.
std::vector<Args> inspections() {
    // The two spool ids reach two places in the tree: render-owl is a perch directly under the
    // owlery, while render-owl-w3 resolves to render-owl/nested/render-owl-w3. A command added
    // here is run by both tests that compare the tree before and after.
    const std::vector<Args> commands = {
        {"home"},           {"agents"},         {"spool", "list", "render-owl"}, {"spool", "list", "render-owl-w3"},
        {"spool", "count"}, {"sync", "status"},
    };
    std::vector<Args> all;
    // Each command goes in twice, plain first and then with --json at the end, so the six above
    // give twelve runs.
    for (const Args& command : commands) {
        all.push_back(command);
        Args json = command;
        json.push_back("--json");
        all.push_back(json);
    }
    return all;
}

// The result is more than a label for traces: the help test searches for it in the usage line, so
// it has to match how qor writes its own command path. {"spool", "list"} gives "qor spool list",
// and an empty list gives "qor".
std::string joined(const Args& args) {
    std::string text = "qor";
    for (const std::string& arg : args) text += " " + arg;
    return text;
}

// Deriving gives these tests a suite name of their own. googletest builds a new fixture object for
// each test, so each starts with its own empty root.
class CliInspection : public CliTest {};

TEST_F(CliInspection, CreatesNothingWhereNothingIs) {
    // The same inspections on homes that lack more or less: the home itself, the owlery, the
    // perches. prune belongs here too: with no registry it has nothing to change. Whether each
    // succeeds is the next test's concern; here only what it leaves behind counts.
    struct Layout {
        const char* what;
        std::vector<std::string> directories;
    };
    // The layouts build on one another. Nothing is removed between them, so they must stay in
    // order from least to most: with a later one moved to the front, "no home" would run with a
    // home already there.
    const Layout layouts[] = {
        {"no home", {}},
        {"a home without an owlery", {"home"}},
        {"an owlery without perches", {"home/owlery"}},
        {"a parent perch without spool or nested perch", {"home/owlery/render-owl"}},
    };
    std::vector<Args> commands = inspections();
    commands.push_back({"prune"});
    commands.push_back({"prune", "--json"});
    for (const Layout& layout : layouts) {
        for (const std::string& directory : layout.directories) std::filesystem::create_directories(root() / directory);
        // Taken after the layout's directories are made and before its first command, so that only
        // what qor does can differ from it. All commands of the layout are held against this one
        // snapshot; something left by one of them therefore also fails those that run after it.
        const TreeSnapshot before = snapshot(root());
        for (const Args& args : commands) {
            SCOPED_TRACE(std::string(layout.what) + ": " + joined(args));
            const QorRun run = qor(args);
            // What each says of what is missing is checked where its command is tested; here
            // only that it succeeds or fails cleanly and leaves everything as it was.
            EXPECT_TRUE(run.status == 0 || run.status == 1) << run.status << ": " << run.err;
            // The maps are equal only if paths and contents both match, so a new, a removed and a
            // rewritten file all show. Modes are not part of this kind of snapshot.
            EXPECT_EQ(snapshot(root()), before);
        }
    }
}

TEST_F(CliInspection, SaysWhatIsMissingInsteadOfListingNothing) {
    // What is not there is said on standard error: a missing home or perch fails, since it may
    // be a typo in --home, QOR_HOME or the id; an owlery or a spool.db that no send has made
    // yet is an empty listing with a note.
    struct Case {
        const char* what;
        std::vector<std::string> directories;  // under root
        Args args;
        int status;
        // The home's path differs from run to run, so the expected texts carry a placeholder that
        // with_home fills in just before the comparison.
        std::string out;  // with "H" for the home
        std::string err;
    };
    const std::string home_missing = "qor: no home at H (chosen by QOR_HOME)\n";
    const std::string no_owlery = "qor: note: no owlery at H/owlery: no agent has used this home yet\n";
    // The cases show where the line between failure and note runs. With no home, all of these
    // fail, and home still prints its answer first. With a home but no owlery, listing is status 0
    // with a note. Once render-owl exists, asking for its missing nested perch fails, while its
    // missing spool.db gets only a note from spool list and none from spool count --json.
    const Case cases[] = {
        {"no home", {}, {"home"}, 1, "home    H\nsource  QOR_HOME\nexists  no\n", home_missing},
        {"no home", {}, {"spool", "list", "render-owl"}, 1, "", home_missing},
        {"no home", {}, {"spool", "list", "render-owl", "--json"}, 1, "", home_missing},
        {"no home", {}, {"spool", "count"}, 1, "", home_missing},
        {"no home", {}, {"spool", "count", "--json"}, 1, "", home_missing},
        {"no home", {}, {"sync", "status"}, 1, "", home_missing},
        {"no home", {}, {"sync", "status", "--json"}, 1, "", home_missing},
        {"no owlery", {"home"}, {"home"}, 0, "home    H\nsource  QOR_HOME\nexists  yes\n", ""},
        {"no owlery",
         {"home"},
         {"spool", "list", "render-owl-w3"},
         0,
         "perch H/owlery/render-owl/nested/render-owl-w3\nno messages\n",
         no_owlery},
        {"no owlery", {"home"}, {"spool", "list", "render-owl", "--json"}, 0, "[]\n", no_owlery},
        {"no owlery", {"home"}, {"spool", "count"}, 0, "owlery H/owlery\nno spools\n", no_owlery},
        {"no owlery", {"home"}, {"spool", "count", "--json"}, 0, "[]\n", no_owlery},
        {"no perch",
         {"home/owlery/render-owl"},
         {"spool", "list", "render-owl-w3"},
         1,
         "",
         "qor: no perch for render-owl-w3 at H/owlery/render-owl/nested/render-owl-w3\n"},
        {"no spool.db",
         {"home/owlery/render-owl"},
         {"spool", "list", "render-owl"},
         0,
         "perch H/owlery/render-owl\nno messages\n",
         "qor: note: no spool.db in H/owlery/render-owl: nothing was ever spooled there\n"},
        {"no spool.db", {"home/owlery/render-owl"}, {"spool", "count", "--json"}, 0, "[]\n", ""},
    };
    const std::string home_text = home().string();
    const auto with_home = [&](std::string text) {
        // Only an H at the start of the text or after a space stands for the home. In "qor: no
        // home at H (chosen by QOR_HOME)" the first H is replaced and the one in QOR_HOME, which
        // follows an underscore, stays. The search goes on behind the inserted path, so an H
        // within that path is not replaced in turn.
        for (std::size_t at = text.find('H'); at != std::string::npos; at = text.find('H', at + home_text.size()))
            if (at == 0 || text[at - 1] == ' ') text.replace(at, 1, home_text);
        return text;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + joined(c.args));
        // Unlike the layouts of the test above, each case starts from no home, so the cases do not
        // depend on their order.
        std::filesystem::remove_all(home());
        for (const std::string& directory : c.directories) std::filesystem::create_directories(root() / directory);
        const QorRun run = qor(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, with_home(c.out));
        // The whole of standard error is compared, so a case with an empty expectation also shows
        // that no note was printed.
        EXPECT_EQ(run.err, with_home(c.err));
    }

    // A spool.db without the messages table lists nothing and says so.
    std::filesystem::create_directories(owlery() / "render-owl");
    write_file(owlery() / "render-owl" / "spool.db", "");
    const QorRun empty_db = qor({"spool", "list", "render-owl", "--json"});
    EXPECT_EQ(empty_db.status, 0);
    EXPECT_EQ(empty_db.out, "[]\n");
    EXPECT_EQ(empty_db.err,
              "qor: note: spool.db in " + (owlery() / "render-owl").string() + " holds no messages table\n");
}

TEST_F(CliInspection, LeavesAFullHomeAsItWasWithoutWalOrShmFiles) {
    // The pid is that of this test process, which is alive through all the runs below, so the row
    // names a running process.
    register_agent("render-owl", "127.0.0.1:9", std::to_string(platform::current_pid()));
    // One row goes into the parent perch and one into the nested perch, so both ids that
    // inspections() lists have a message to show.
    add_spool_row(owlery() / "render-owl", "sender", "hello", 1767225600);
    add_spool_row(owlery() / "render-owl" / "nested" / "render-owl-w3", "sender", "hi", 1767225600);
    write_file(home() / "settings.json", "{\"sync\": {\"state\": \"declined\"}}");
    const TreeSnapshot before = snapshot(root());
    // SQLite makes -wal and -shm files beside a database in WAL mode, even when it is only read.
    // If they were already in the snapshot, the comparison below could not tell that an inspection
    // had created them, so the starting state is checked first.
    for (const auto& [path, content] : before) {
        EXPECT_FALSE(path.ends_with("-wal") || path.ends_with("-shm")) << "the fixture left " << path;
    }
    for (const Args& args : inspections()) {
        SCOPED_TRACE(joined(args));
        const QorRun run = qor(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(snapshot(root()), before) << "changed or left files behind";
    }
}

TEST_F(CliInspection, NamesTheHomeAndTheRuleThatChoseIt) {
    struct Case {
        const char* what;
        // This is passed to run_qor in place of the fixture's environment(), which would set
        // QOR_HOME in every case and so hide the rules that come after it.
        Environment env;  // beside PATH
        Args args;
        std::string home;  // under root
        std::string source;
    };
    const std::string r = root().string() + "/";
    // The cases set the rules against each other: QOR_HOME wins over HOME, --home over QOR_HOME,
    // and XDG_DATA_HOME over HOME. The first two name the home itself, while the others name a
    // base: XDG_DATA_HOME adds "qor" and HOME adds ".local/share/qor". A relative XDG_DATA_HOME is
    // passed over and HOME decides.
    const Case cases[] = {
        {"QOR_HOME", {{"QOR_HOME", r + "q"}, {"HOME", r + "u"}}, {}, "q", "QOR_HOME"},
        {"--home over QOR_HOME", {{"QOR_HOME", r + "q"}}, {"--home", r + "h"}, "h", "--home"},
        {"--home after the command", {{"QOR_HOME", r + "q"}}, {"--json", "--home", r + "h"}, "h", "--home"},
        {"XDG_DATA_HOME",
         {{"QOR_HOME", ""}, {"XDG_DATA_HOME", r + "x"}, {"HOME", r + "u"}},
         {},
         "x/qor",
         "XDG_DATA_HOME"},
        {"HOME", {{"HOME", r + "u"}}, {}, "u/.local/share/qor", "HOME"},
        {"HOME when XDG_DATA_HOME is relative",
         {{"XDG_DATA_HOME", "x"}, {"HOME", r + "u"}},
         {},
         "u/.local/share/qor",
         "HOME"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Environment env = c.env;
        env["PATH"] = "/usr/bin:/bin";
        Args args{"home"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // One case brings its own --json, placed before --home to show that options may come in
        // either order after the command. The others get it here, so that it is never given twice.
        if (std::find(args.begin(), args.end(), "--json") == args.end()) args.push_back("--json");
        // No home is there: the status says so, after the answer.
        const QorRun run = run_qor(args, env);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "qor: no home at " + r + c.home + " (chosen by " + c.source + ")\n");
        const auto json = json_of(run);
        // ordered_json keeps an object as a sequence of pairs, so this comparison also fixes the
        // order of the members: home, source, exists.
        EXPECT_EQ(json, (nlohmann::ordered_json{{"home", r + c.home}, {"source", c.source}, {"exists", false}}));
        // This holds only while the test itself has created nothing under root, so the cases must
        // run before the directory q and the file f are made below.
        EXPECT_TRUE(snapshot(root()).empty()) << "qor home created the home";
    }

    // The human form says the same on three aligned lines.
    std::filesystem::create_directories(root() / "q");
    const QorRun human = run_qor({"home"}, {{"QOR_HOME", r + "q"}});
    EXPECT_EQ(human.status, 0) << human.err;
    EXPECT_EQ(human.out, "home    " + r + "q\nsource  QOR_HOME\nexists  yes\n");
    EXPECT_EQ(json_of(run_qor({"home", "--json"}, {{"QOR_HOME", r + "q"}}))["exists"], true);
    // A plain file where the home should be counts as existing, so the answer says "exists  yes",
    // yet the run fails because the home is not a directory.
    write_file(root() / "f", "");
    const QorRun file = run_qor({"home"}, {{"QOR_HOME", r + "f"}});
    EXPECT_EQ(file.status, 1);
    EXPECT_EQ(file.out, "home    " + r + "f\nsource  QOR_HOME\nexists  yes\n");
    EXPECT_EQ(file.err, "qor: the home " + r + "f (chosen by QOR_HOME) is not a directory\n");

    // With PATH alone, no rule can name a home, so there is no path to report and the error names
    // the two variables that would supply a base.
    const QorRun no_base = run_qor({"home"}, {{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(no_base.status, 1);
    EXPECT_EQ(no_base.err, "qor: XDG_DATA_HOME or HOME must be set: NotPresent\n");
}

TEST_F(CliInspection, AnswersBadCommandLinesWithStatusTwoAndRefusalsWithOne) {
    struct Case {
        Args args;
        int status;
        std::string err;  // the whole of stderr, or its first line for usage errors
    };
    const std::string unsafe = "qor: Unsafe agent id: agent id \"../x\" is not a single safe path component";
    // Status 2 goes to lines that do not parse or whose option values are malformed, and status 1
    // to well-formed lines with an id that is refused. Ids become directory names under the
    // owlery, so "../x" would lead out of it. "..-w1" is split like a worker's id, and the error
    // names its parent part, "..". A sender id may hold neither a line feed nor a carriage return;
    // each has its own case.
    const Case cases[] = {
        {{},
         2,
         "qor: missing command, one of: home, agents, spool, sync, prune, send, listen, mcp, hook, prompt, register, unregister, "
         "doctor, version"},
        {{"bogus"}, 2, "qor: The following argument was not expected: bogus"},
        {{"spool"}, 2, "qor: spool: missing command, one of: list, count, take, purge, ack, pending, delete, defer, dead, revive, depth, repair"},
        {{"spool", "bogus"}, 2, "qor: The following argument was not expected: bogus"},
        {{"spool", "list"}, 2, "qor: OWL is required"},
        {{"send", "render-owl"}, 2, "qor: BODY is required"},
        {{"agents", "--bogus"}, 2, "qor: The following argument was not expected: --bogus"},
        {{"sync", "set", "Enabled"}, 2, "qor: STATE: Enabled not in {unset,enabled,declined,remind-later,failing}"},
        {{"sync", "set", "remind-later", "--remind-after", "2026-01-31 09:15:00"},
         2,
         "qor: --remind-after: not a time like 2026-01-31T09:15:00Z (UTC, whole seconds)"},
        {{"send", "render-owl", "--from", "evil\n__REPLY_TO__:boss", "body"},
         2,
         "qor: --from: a sender id holds no line feed or carriage return"},
        {{"send", "render-owl", "--from", "evil\r", "body"},
         2,
         "qor: --from: a sender id holds no line feed or carriage return"},
        {{"--home", "", "home"}, 2, "qor: --home: the directory is empty"},
        {{"--home", "/tmp/\xff", "home"}, 2, "qor: --home: the directory is not valid UTF-8"},
        {{"spool", "list", "../x"}, 1, unsafe},
        {{"spool", "list", "../x", "--json"}, 1, unsafe},
        {{"send", "../x", "body"}, 1, unsafe},
        {{"send", "..-w1", "body"}, 1, "qor: Unsafe agent id: parent id \"..\" is not a single safe path component"},
        {{"send", "", "body"}, 1, "qor: Unsafe agent id: agent id \"\" is not a single safe path component"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const QorRun run = qor(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, "");
        // Usage errors may print more after their first line, so only that line is fixed. Without
        // a line feed, find gives npos and substr keeps the whole text.
        EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.err);
        // A refusal is exactly one line, so here nothing may follow the message.
        if (c.status == 1) {
            EXPECT_EQ(run.err, c.err + "\n");
        }
        // No case prepares anything, so root must still be empty after each: even a refused send
        // has to stop before it makes the home.
        EXPECT_TRUE(snapshot(root()).empty()) << "a refused command created something";
    }
}

TEST_F(CliInspection, HelpAtEveryLevelSaysWhatTheCommandDoes) {
    const std::vector<Args> commands = {
        {},       {"home"}, {"agents"},         {"prune"},       {"spool"},  {"spool", "list"}, {"spool", "count"},
        {"send"}, {"sync"}, {"sync", "status"}, {"sync", "set"}, {"prompt"},
    };
    for (const Args& command : commands) {
        SCOPED_TRACE(joined(command));
        Args args = command;
        args.push_back("--help");
        const QorRun run = qor(args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        // A description first, then the usage line of exactly this command.
        const std::string first_line = run.out.substr(0, run.out.find('\n'));
        // A length is asked for rather than a wording, so descriptions can be reworded freely
        // while an empty or one-word first line still fails.
        EXPECT_GT(first_line.size(), 20u) << run.out;
        // The leading line feed means the usage cannot be the first line. The full command path
        // followed by " [OPTIONS]" tells levels apart: help for spool, "Usage: qor spool
        // [OPTIONS]", would not pass for spool list.
        EXPECT_NE(run.out.find("\nUsage: " + joined(command) + " [OPTIONS]"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("Exit status: 0 on success, 1 on a failure, 2 on a usage error."), std::string::npos);
    }
    // The top level lists every command with what it does.
    const QorRun top = qor({"--help"});
    // The line feed, two spaces and trailing space match a name only as an entry of the command
    // list, not as a word within some description. The names are written out here, so a new
    // command is looked for only once it is added.
    for (const char* name : {"home", "agents", "spool", "sync", "prune", "send", "prompt"})
        EXPECT_NE(top.out.find("\n  " + std::string(name) + " "), std::string::npos) << name;
}

}  // namespace
}  // namespace qor::test
