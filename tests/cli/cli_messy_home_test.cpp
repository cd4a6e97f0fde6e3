// Every inspection on messy homes: a healthy home with one problem planted, and what agents,
// prune --dry-run, spool count, spool list, sync status and doctor must each say of it. None
// may give its all-clear when it could not look, every JSON form keeps one type per member,
// and no inspection changes a byte or a mode of the home. Then an operator's busy home with
// many problems at once, probed, counted, checked and pruned.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/background_run.h"
#include "cli/cli_fixture.h"
#include "common/registry_internal.h"
#include "common/spool_internal.h"
#include "platform/platform.h"
#include "support/loopback_peer.h"
#include "support/store_schemas.h"
#include "unit/sqlite_probe.h"

namespace qor::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Stands as the creation time of the mail rows the tests plant; the damaged spool counts up from
// it by one second a row. The old spool's SQL repeats the number as text, since it is built as one
// statement string.
constexpr std::int64_t NEW_YEAR_2026 = 1767225600;  // 2026-01-01T00:00:00Z

// The old spool, from before the delivered and deferred columns, with one message.
std::string old_spool_sql() {
    // The semicolon ends the table's own statement, so one exec runs both. The insert names three
    // columns and has no delivered or deferred to fill, which is why spool list is later expected
    // to print "-" in two places before "old mail".
    return std::string(OLD_MESSAGES_TABLE_SQL) +
           ";INSERT INTO messages (from_id, body, created_at) VALUES ('peer', 'old mail', 1767225600)";
}

// Sets the mode to exactly 0600, because fs::permissions replaces the old bits unless told to add
// or remove. The file must exist already. Without this step a hand-made file could keep group or
// other bits, and doctor would report those beside the problem a case means to plant.
void make_private(const fs::path& file) { fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write); }

bool text_or_null(const Json& value) { return value.is_string() || value.is_null(); }

// Checks the shape of the rows that agents prints, not their values, so it serves for any home. A
// failed ASSERT leaves just this function: the calling test goes on with its next check.
void expect_agent_types(const Json& rows) {
    ASSERT_TRUE(rows.is_array()) << rows;
    for (const Json& row : rows) {
        SCOPED_TRACE(row.dump());
        // Checked with ASSERT ahead of the lookups below, because operator[] on a const Json
        // object must not be given a key that is absent. The list is in printed order, which
        // ordered_json keeps, so moving a member in the output fails here too.
        ASSERT_EQ(keys_of(row), (std::vector<std::string>{"id", "address", "pid", "started", "alive", "loopback",
                                                          "shared_address", "answered", "id_stored", "address_stored",
                                                          "pid_stored", "started_stored"}));
        for (const char* text :
             {"id", "address", "started", "id_stored", "address_stored", "pid_stored", "started_stored"})
            EXPECT_TRUE(text_or_null(row[text])) << text;
        EXPECT_TRUE(row["pid"].is_number_integer() || row["pid"].is_null());
        // The router checks no process for a row without a pid.
        EXPECT_TRUE(row["pid"].is_null() ? row["alive"].is_null() : row["alive"].is_boolean());
        EXPECT_TRUE(row["loopback"].is_boolean());
        EXPECT_TRUE(row["shared_address"].is_boolean());
        // Both forms are accepted because this helper serves runs with and without --probe. The
        // busy-home test, which does probe, adds its own demand that the value be a boolean.
        EXPECT_TRUE(row["answered"].is_boolean() || row["answered"].is_null());
    }
}

// Ties the two numbers to the error member: an entry that could not be read still appears, with
// null in place of a count, so an unreadable spool can never pass for one with 0 messages.
void expect_count_types(const Json& entries) {
    ASSERT_TRUE(entries.is_array()) << entries;
    for (const Json& entry : entries) {
        SCOPED_TRACE(entry.dump());
        ASSERT_EQ(keys_of(entry),
                  (std::vector<std::string>{"owl", "perch", "messages", "undelivered", "marker", "error"}));
        EXPECT_TRUE(entry["owl"].is_string());
        EXPECT_TRUE(entry["perch"].is_string());
        EXPECT_TRUE(text_or_null(entry["error"]));
        // Numbers exactly when the spool was read.
        for (const char* number : {"messages", "undelivered"})
            EXPECT_TRUE(entry["error"].is_null() ? entry[number].is_number_integer() : entry[number].is_null())
                << number;
        // Checked apart from error, since the marker is a file beside the spool: the damaged spool
        // in the table below cannot be read, yet its marker column still says "yes".
        EXPECT_TRUE(entry["marker"].is_boolean() || entry["marker"].is_null());
    }
}

void expect_sync_types(const Json& status) {
    ASSERT_TRUE(status.is_object()) << status;
    EXPECT_EQ(keys_of(status), (std::vector<std::string>{"file", "path", "sync"}));
    EXPECT_TRUE(status["file"].is_string());
    EXPECT_TRUE(status["path"].is_string());
    EXPECT_TRUE(status["sync"].is_object());
}

// What one run must say: its status, a fragment of standard output, and a fragment of
// standard error ("" for none: then standard error stays empty).
struct Said {
    int status = 0;
    // An empty fragment is found in any text, so "" here demands nothing of standard output. That
    // is unlike err below, where "" demands silence.
    std::string out;
    std::string err;
};

// The eight inspections; a cell left empty means "as on the healthy home".
struct Cells {
    // The cases fill these with designated initializers, which may skip members but must follow
    // the order of declaration. Moving a member here therefore means moving it in the cases too.
    std::optional<Said> agents = std::nullopt;
    std::optional<Said> agents_json = std::nullopt;
    std::optional<Said> prune_dry_run = std::nullopt;
    std::optional<Said> count = std::nullopt;
    std::optional<Said> count_json = std::nullopt;
    std::optional<Said> list = std::nullopt;  // spool list of the case's owl
    std::optional<Said> sync_json = std::nullopt;
    std::optional<Said> doctor = std::nullopt;
};

// The texts that claim there is nothing; never printed by a run that could not look.
constexpr std::array<const char*, 4> ALL_CLEAR = {"no agents registered", "no rows of ended processes", "no spools",
                                                  "no messages"};

// Builds homes on top of CliTest and judges runs of qor against a Said. make_healthy_home gives
// the base that a case then spoils, make_database plants tables in forms the ordinary helpers do
// not make, and expect_said and check_json look at the result.
class CliMessyHome : public CliTest {
protected:
    // One live agent with its spool and a settings file of a valid record, each as private
    // as the library makes its own files.
    void make_healthy_home() const {
        // The pid is that of the test process itself, so the row counts as alive for as long as
        // the test runs, and neither prune nor doctor finds anything to say about it.
        register_agent("render-owl", "127.0.0.1:41234", std::to_string(platform::current_pid()));
        add_spool_row(perch("render-owl"), "operator", "healthy mail", NEW_YEAR_2026);
        // The file is written first and made private after, as permissions can be set just on a
        // file that exists. The declined state is a complete sync record, which sync status
        // reports as "file": "ok".
        write_file(home() / "settings.json", R"({"sync": {"state": "declined"}})");
        make_private(home() / "settings.json");
    }

    // A database made by hand, as private as the library's.
    void make_database(const fs::path& file, const std::string& sql) const {
        // SQLite creates a missing database file but not the directories above it, so these come
        // first. An existing file would be opened and the SQL run on it, so a caller that wants a
        // fresh database removes the old file beforehand.
        fs::create_directories(file.parent_path());
        SqliteProbe(file).exec(sql);
        make_private(file);
    }

    // Compares the status exactly and both streams by fragment. The checks are EXPECTs, so one bad
    // run shows all its differences at once, with the full output beside them.
    void expect_said(const QorRun& run, const Said& said) const {
        EXPECT_EQ(run.status, said.status) << "out:\n" << run.out << "err:\n" << run.err;
        EXPECT_NE(run.out.find(said.out), std::string::npos) << "no \"" << said.out << "\" in:\n" << run.out;
        if (said.err.empty()) {
            // An unexpected note or warning fails the run even if standard output and the status
            // are right.
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_NE(run.err.find(said.err), std::string::npos) << "no \"" << said.err << "\" in:\n" << run.err;
        }
        // With status 0 the all-clear texts are legitimate: a home with no owlery yet does print
        // "no agents registered". With any other status they would turn a failure to look into a
        // claim that nothing is there.
        if (run.status == 0) return;
        for (const char* all_clear : ALL_CLEAR) EXPECT_EQ(run.out.find(all_clear), std::string::npos) << run.out;
        // The JSON form of the same claim. The whole output is compared, so an empty array inside
        // a larger document does not count.
        EXPECT_NE(run.out, "[]\n");
    }

    // The JSON of a run that printed any, with its types checked.
    static void check_json(const QorRun& run, void (*check_types)(const Json&)) {
        // A run that fails before it prints JSON leaves nothing to parse. This hides no lost
        // output, because expect_said runs first and fails on empty output wherever the case names
        // a fragment.
        if (run.out.empty()) return;
        check_types(json_of(run));
    }
};

// Runs a table of cases. For each one the home is rebuilt healthy, the problem planted and a
// snapshot taken; then eight commands run and the tree is compared with the snapshot. A case lists
// just the answers that differ from the healthy ones, so an empty cell is a claim too: this
// problem must not disturb that command.
TEST_F(CliMessyHome, EachInspectionSaysWhatIsWrongWithTheHomeAndChangesNothing) {
    const std::string alive = std::to_string(platform::current_pid());
    const std::string dead = std::to_string(dead_pid());
    const std::string no_home = "qor: no home at " + home().string() + " (chosen by QOR_HOME)\n";
    const Said home_missing{1, "", no_home};
    const std::string not_dir = "qor: the home " + home().string() + " (chosen by QOR_HOME) is not a directory\n";
    const Said home_file{1, "", not_dir};
    // The system's message for ELOOP, matched as text, so the expectation depends on the C
    // library's wording.
    const std::string loop = "Too many levels of symbolic links";
    const std::string no_owlery = "qor: note: no owlery at " + owlery().string();
    const std::string registry = (owlery() / REGISTRY_FILE_NAME).string();
    // Error 11 is SQLITE_CORRUPT: the file opens as a database but its pages do not hold together.
    // The cases with plain junk expect 26, SQLITE_NOTADB, since there the header is already wrong.
    const std::string junk_error = "qor: cannot read " + (owlery() / "junk-owl" / SPOOL_FILE_NAME).string() +
                                   ": SQLite error 11";

    struct Case {
        const char* what;
        std::function<void()> plant;  // on the healthy home
        // The owl given to spool list. A case that names another owl than render-owl must also
        // fill its list cell, because the healthy answer looks for "healthy mail", which lies in
        // render-owl's spool.
        std::string list_owl;
        Cells cells;
    };
    const std::vector<Case> cases = {
        {"no problem at all", [] {}, "render-owl", {}},
        {"a missing home",
         [&] { fs::remove_all(home()); },
         "render-owl",
         {.agents = home_missing,
          .agents_json = home_missing,
          .prune_dry_run = home_missing,
          .count = home_missing,
          .count_json = home_missing,
          .list = home_missing,
          .sync_json = home_missing,
          .doctor = Said{1, "missing: there is no home here", ""}}},
        {"a home that is a file",
         [&] {
             // The directory has to go first, as a file cannot be written at a path where a
             // directory stands.
             fs::remove_all(home());
             write_file(home(), "not a home");
         },
         "render-owl",
         {.agents = home_file,
          .agents_json = home_file,
          .prune_dry_run = home_file,
          .count = home_file,
          .count_json = home_file,
          .list = home_file,
          .sync_json = home_file,
          .doctor = Said{1, home().string() + ": not a directory", ""}}},
        {"no owlery yet",
         [&] { fs::remove_all(owlery()); },
         "render-owl",
         {.agents = Said{0, "no agents registered\n", no_owlery},
          .agents_json = Said{0, "[]\n", no_owlery},
          .prune_dry_run = Said{0, "no rows of ended processes\n", no_owlery},
          .count = Said{0, "no spools\n", no_owlery},
          .count_json = Said{0, "[]\n", no_owlery},
          .list = Said{0, "no messages\n", no_owlery},
          .doctor = Said{0, "no owlery yet", ""}}},
        {"an owlery that is a loop of links",
         [&] {
             // The link's target is relative, so it is resolved from the directory that holds the
             // link and leads back to the link itself. The real owlery is removed first because a
             // link cannot be created over an existing entry.
             fs::remove_all(owlery());
             fs::create_directory_symlink("owlery", owlery());
         },
         "render-owl",
         {.agents = Said{1, "", loop},
          .agents_json = Said{1, "", loop},
          .prune_dry_run = Said{1, "", loop},
          .count = Said{1, "", "qor: cannot read the owlery " + owlery().string() + ": " + loop},
          .count_json = Said{1, "", "qor: cannot read the owlery " + owlery().string() + ": " + loop},
          .list = Said{1, "", "qor: cannot read the owlery " + owlery().string() + ": " + loop},
          .doctor = Said{1, owlery().string() + ": a loop of symbolic links", ""}}},
        {"a registry that is no database",
         [&] { write_file(registry, std::string(8192, 'x')); },
         "render-owl",
         {.agents = Said{1, "", "qor: cannot read " + registry + ": SQLite error 26"},
          .agents_json = Said{1, "", "qor: cannot read " + registry + ": SQLite error 26"},
          .prune_dry_run = Said{1, "", "qor: cannot prune " + registry + ": SQLite error 26"},
          .doctor = Said{1, "not a SQLite database", ""}}},
        {"a registry whose agents table lacks a column",
         [&] {
             // The healthy registry already has an agents table, so CREATE TABLE would fail on it.
             // The new row keeps render-owl with a live pid, and so prune still answers as on the
             // healthy home.
             fs::remove(registry);
             make_database(registry,
                           "CREATE TABLE agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, pid INTEGER NOT NULL);"
                           "INSERT INTO agents VALUES ('render-owl', '127.0.0.1:41234', " +
                               alive + ")");
         },
         "render-owl",
         {.agents = Said{1, "", "the agents table has no column started (it has id, address, pid)"},
          .agents_json = Said{1, "", "the agents table has no column started (it has id, address, pid)"},
          // prune reads only id and pid.
          .doctor = Said{1, "lacks the column started", ""}}},
        {"a row whose pid is text",
         [&] { register_agent("text-owl", "127.0.0.1:41300", "'abc'"); },
         "render-owl",
         {.agents = Said{0, "not a pid", ""},
          .agents_json = Said{0, R"("pid_stored": "'abc'")", ""},
          .doctor = Said{1, "is no process id", ""}}},
        {"rows of agents whose process is gone",
         [&] {
             // Both rows carry the same ended pid. The expected dry-run fragment holds the two
             // lines together, so it checks their order as well as their presence.
             register_agent("dead-owl", "127.0.0.1:41301", dead);
             register_agent("gone-owl", "127.0.0.1:41302", dead);
         },
         "render-owl",
         {.agents_json = Said{0, R"("alive": false)", ""},
          .prune_dry_run = Said{0, "would remove dead-owl\nwould remove gone-owl\n", ""},
          .doctor = Said{1, "\"gone-owl\": its process " + dead + " is gone; qor prune removes the row", ""}}},
        {"a row whose address is not loopback",
         [&] { register_agent("far-owl", "192.0.2.7:4000", alive); },
         "render-owl",
         {.agents_json = Said{0, R"("loopback": false)", ""}, .doctor = Said{1, "not a loopback address", ""}}},
        {"two rows that share one address, spelled two ways",
         [&] {
             // Both texts are the IPv6 loopback address with the same port, one shortened and one
             // written out. A comparison of the stored strings would call them different; the
             // addresses must be compared by what they mean.
             register_agent("one-owl", "[::1]:41303", alive);
             register_agent("two-owl", "[0:0:0:0:0:0:0:1]:41303", alive);
         },
         "render-owl",
         {.agents_json = Said{0, R"("shared_address": true)", ""},
          .doctor = Said{1, "\"one-owl\", \"two-owl\" share the address", ""}}},
        {"a stray .has-messages marker",
         [&] {
             // Just the marker is written, so this perch is a directory with a marker and no
             // spool. spool list then has no messages to show but must add its note, and doctor
             // must object.
             fs::create_directories(perch("stray-owl"));
             write_file(perch("stray-owl") / HAS_MESSAGES_MARKER, "");
         },
         "stray-owl",
         {.list = Said{0, "no messages\n", "qor: note: no spool.db in " + perch("stray-owl").string()},
          .doctor = Said{1, "without a spool.db", ""}}},
        {"waiting messages without a marker",
         [&] { fs::remove(perch("render-owl") / HAS_MESSAGES_MARKER); },
         "render-owl",
         {.count = Said{0, "1            1  no\n", ""},
          .count_json = Said{0, R"("marker": false)", ""},
          .doctor = Said{1, "1 message waits in the spool but the .has-messages marker is missing", ""}}},
        {"an old-format spool without delivered and deferred",
         [&] {
             // Rows planted by add_spool_row come with a marker, but this database is made by
             // hand, so the marker is written by hand too. Without it doctor would report waiting
             // messages with no marker and exit 1, where this case expects 0.
             make_database(perch("old-owl") / SPOOL_FILE_NAME, old_spool_sql());
             write_file(perch("old-owl") / HAS_MESSAGES_MARKER, "");
         },
         "old-owl",
         {.count = Said{0, "old-owl     old-owl            1            1  yes\n", ""},
          .count_json = Said{0, R"("perch": ")" + perch("old-owl").string() + R"(",)", ""},
          .list = Said{0, "         -         -  old mail\n", ""},
          .doctor = Said{0, "without delivered and deferred", ""}}},
        {"a spool.db whose pages are damaged",
         [&] {
             // Forty bodies of 400 bytes make 16,000 bytes, more than three pages of 4096 (12,288)
             // can hold. So some rows must lie in the part of the file that is overwritten below;
             // with a few short rows nothing might be damaged.
             for (int i = 0; i < 40; ++i)
                 add_spool_row(perch("junk-owl"), "peer", std::string(400, static_cast<char>('a' + i % 26)),
                               NEW_YEAR_2026 + i);
             // The schema on page 1 and the table's root stay whole; the rows' pages do not.
             std::string bytes = read_file(perch("junk-owl") / SPOOL_FILE_NAME);
             // Starts at byte 12,288, the fourth page. Since 4096 * 7 is a multiple of 256, each
             // overwritten page begins with byte 0, which is no valid b-tree page type, so SQLite
             // answers 11 when it follows the table there. The header on page 1 is kept, or the
             // error would be 26.
             for (std::size_t i = 3 * 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
             write_file(perch("junk-owl") / SPOOL_FILE_NAME, bytes);
         },
         "junk-owl",
         {.count = Said{1, "junk-owl    junk-owl           -            -  yes\n", junk_error},
          .count_json = Said{1, R"("owl": "junk-owl")", junk_error},
          .list = Said{1, "", junk_error},
          .doctor = Said{1, "spool.db: cannot be read: SQLite error 11", ""}}},
        {"the perch of an agent that is not registered",
         [&] { add_spool_row(perch("lone-owl"), "peer", "for later", NEW_YEAR_2026); },
         "lone-owl",
         {.count = Said{0, "lone-owl", ""},
          .count_json = Said{0, R"("owl": "lone-owl")", ""},
          .list = Said{0, "for later", ""},
          .doctor = Said{0, "\"lone-owl\" is not registered", ""}}},
        {"the nested perches of two workers",
         [&] {
             // The first pair is spelled out to fix the element type; the second can then be plain
             // braces.
             for (const auto& [worker, address] :
                  {std::pair{"render-owl-w1", "127.0.0.1:41304"}, {"render-owl-vantil", "127.0.0.1:41305"}}) {
                 // The workers are registered because an unregistered perch earns a finding of its
                 // own, as in the lone-owl case. The doctor cell is left empty on purpose: nested
                 // perches of live, registered workers must leave its summary at 0 errors, 0
                 // warnings, 1 info.
                 register_agent(worker, address, alive);
                 add_spool_row(perch("render-owl/nested") / worker, "render-owl", "task", NEW_YEAR_2026);
             }
         },
         "render-owl-w1",
         {.count = Said{0, "render-owl-w1      render-owl/nested/render-owl-w1", ""},
          .count_json = Said{0, R"("perch": ")" + perch("render-owl/nested/render-owl-vantil").string(), ""},
          .list = Said{0, "perch " + perch("render-owl/nested/render-owl-w1").string() + "\n", ""}}},
        {"a settings.json that is no JSON object",
         [&] { write_file(home() / "settings.json", "[1, 2]"); },
         "render-owl",
         {.sync_json = Said{0, R"("file": "not an object")", ""}, .doctor = Said{1, "not a JSON object", ""}}},
        {"a settings.json with another tool's members",
         [&] {
             // No cell is filled, so all eight answers must equal the healthy ones. The sync
             // record is the same as there; the members around it must not matter.
             write_file(home() / "settings.json",
                        R"({"theme": {"dark": true}, "sync": {"state": "declined"}, "plugins": [1, "two"]})");
         },
         "render-owl",
         {}},
        {"a world-readable registry",
         [&] { fs::permissions(registry, fs::perms(0644)); },
         "render-owl",
         {.doctor = Said{1, registry + ": group or others may read or write it (mode 0644)", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears whatever the last case left, be it a directory, a plain file or nothing at all.
        // remove_all deletes a symbolic link itself and does not follow it, so the looped owlery
        // goes too, and no case depends on the one before.
        fs::remove_all(home());
        make_healthy_home();
        c.plant();
        // Taken after the problem is planted and before the first command. It covers root() and
        // not just the home, so a command that creates the missing home is caught as well.
        const TreeSnapshot before = exact_snapshot(root());

        // One entry for each member of Cells, in the same order: the arguments, the case's own
        // answer if it has one, the healthy answer, and a type check for the forms that print
        // JSON.
        const struct {
            std::vector<std::string> args;
            std::optional<Said> said;
            Said healthy;
            void (*json_types)(const Json&);
        } runs[] = {
            {{"agents"}, c.cells.agents, {0, "render-owl", ""}, nullptr},
            {{"agents", "--json"}, c.cells.agents_json, {0, R"("id": "render-owl")", ""}, expect_agent_types},
            {{"prune", "--dry-run"}, c.cells.prune_dry_run, {0, "no rows of ended processes\n", ""}, nullptr},
            {{"spool", "count"}, c.cells.count, {0, "render-owl", ""}, nullptr},
            {{"spool", "count", "--json"}, c.cells.count_json, {0, R"("owl": "render-owl")", ""}, expect_count_types},
            {{"spool", "list", c.list_owl}, c.cells.list, {0, "healthy mail", ""}, nullptr},
            {{"sync", "status", "--json"}, c.cells.sync_json, {0, R"("file": "ok")", ""}, expect_sync_types},
            {{"doctor"}, c.cells.doctor, {0, "0 errors, 0 warnings, 1 info in " + home().string() + "\n", ""}, nullptr},
        };
        for (const auto& run : runs) {
            std::string command = "qor";
            for (const std::string& arg : run.args) command += " " + arg;
            SCOPED_TRACE(command);
            const QorRun done = qor(run.args);
            expect_said(done, run.said.value_or(run.healthy));
            if (run.json_types != nullptr) check_json(done, run.json_types);
        }
        // Compared once after all eight commands, so a failure here names the case but not the
        // command that made the change.
        expect_tree_unchanged(before);
    }
}

// Builds a registry of 30 agents on real sockets, with several spool problems beside them, then
// runs the inspections against one snapshot. The real prune comes last because it is the one
// command here that is meant to change the home.
TEST_F(CliMessyHome, AnOperatorsBusyHomeIsProbedCountedCheckedAndPrunedExactly) {
    // A second process that is alive while the test runs; it is killed when the test ends.
    BackgroundRun sleeper("/bin/sleep", {"120"}, environment());
    ASSERT_TRUE(sleeper.started());
    const std::array<std::string, 2> alive = {std::to_string(platform::current_pid()), std::to_string(sleeper.pid())};
    const std::array<std::string, 2> dead = {std::to_string(dead_pid()), std::to_string(dead_pid())};

    // Five agents listen; every other address refuses, since a socket is bound there that
    // does not listen. Ten rows are of ended processes, two of them nested workers.
    const std::vector<std::string> listening = {"boss", "boss-w1", "scout-1", "scout-2", "scout-3"};
    // These ids serve as the list of ended agents throughout: they decide the expected alive
    // values, the doctor warnings and what prune removes.
    std::vector<std::string> gone = {"boss-vantil", "boss-w2"};
    std::vector<std::string> quiet;
    for (int i = 1; i <= 8; ++i) gone.push_back("gone-0" + std::to_string(i));
    // The padding to two digits keeps text order equal to number order, quiet-09 before quiet-10,
    // which matters where ids are sorted as strings.
    for (int i = 1; i <= 15; ++i) quiet.push_back((i < 10 ? "quiet-0" : "quiet-") + std::to_string(i));
    // Holds all sockets open until the test ends. If one closed early its port would be free
    // again: a listener would stop answering, or a later bind could get the same port and make two
    // rows share an address.
    std::vector<LoopbackSocket> sockets;
    // Gives each id its own socket and deals the pids out in turn: with two pids, ids 0, 2 and 4
    // get the first and ids 1 and 3 the second. A failed ASSERT inside returns from the lambda
    // alone, so the count after the three calls is what stops the test.
    const auto register_all = [&](const std::vector<std::string>& ids, bool listens, const auto& pids) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            std::optional<LoopbackSocket> socket = LoopbackSocket::bind(LoopbackFamily::V4, listens);
            ASSERT_TRUE(socket);
            // The address is read before the socket is moved into the vector on the next line,
            // since a moved-from socket may no longer know it.
            register_agent(ids[i], socket->address_text(), pids[i % pids.size()]);
            sockets.push_back(std::move(*socket));
        }
    };
    register_all(listening, true, alive);
    register_all(gone, false, dead);
    register_all(quiet, false, alive);
    // 5 listening, 10 gone and 15 quiet.
    ASSERT_EQ(registered_ids().size(), 30u);

    add_spool_row(perch("boss"), "operator", "status?", NEW_YEAR_2026);
    add_spool_row(perch("boss/nested/boss-w1"), "boss", "task 1", NEW_YEAR_2026);
    add_spool_row(perch("boss/nested/boss-vantil"), "boss", "notes", NEW_YEAR_2026);
    // Four different states follow for the quiet agents: an old-format spool with its marker, text
    // in place of a database, a marker with no spool, and, from quiet-04 on, no perch at all.
    make_database(perch("quiet-01") / SPOOL_FILE_NAME, old_spool_sql());
    write_file(perch("quiet-01") / HAS_MESSAGES_MARKER, "");
    fs::create_directories(perch("quiet-02"));
    write_file(perch("quiet-02") / SPOOL_FILE_NAME, "this is no database, just text\n");
    // Made private so that doctor finds one fault with this file and not a second one about its
    // mode; the number of problems is counted exactly below.
    make_private(perch("quiet-02") / SPOOL_FILE_NAME);
    fs::create_directories(perch("quiet-03"));
    write_file(perch("quiet-03") / HAS_MESSAGES_MARKER, "");
    write_file(home() / "settings.json",
               R"({"editor": {"font": "mono", "size": 12}, "sync": {"state": "enabled"}, "recent": ["a", "b"]})");
    make_private(home() / "settings.json");
    const TreeSnapshot before = exact_snapshot(root());

    const auto probe_started = std::chrono::steady_clock::now();
    const QorRun probed = qor({"agents", "--probe", "--json"});
    // Refused connections answer at once and the five listeners' queues accept; only a loaded
    // machine could take long, and even 64 silent addresses take 500 ms each at once.
    EXPECT_LT(std::chrono::steady_clock::now() - probe_started, 15s);
    ASSERT_EQ(probed.status, 0) << probed.err;
    EXPECT_EQ(probed.err, "");
    const Json rows = json_of(probed);
    expect_agent_types(rows);
    ASSERT_EQ(rows.size(), 30u);
    std::vector<std::string> answered;
    for (const Json& row : rows) {
        SCOPED_TRACE(row["id"].dump());
        // A null compares unequal to true and would pass unnoticed as "did not answer", so the
        // next line checks separately that a probe gave a real boolean.
        if (row["answered"] == true) answered.push_back(row["id"]);
        EXPECT_TRUE(row["answered"].is_boolean());
        const bool ended = std::find(gone.begin(), gone.end(), row["id"]) != gone.end();
        EXPECT_EQ(row["alive"], !ended);
        // Every socket is bound while the earlier ones are still open, so no two rows can have the
        // same port.
        EXPECT_EQ(row["shared_address"], false);
    }
    // Equality works both ways: the five listeners answered, in the printed order, and none of the
    // 25 sockets that are bound without listening did.
    EXPECT_EQ(answered, listening);

    const QorRun counted = qor({"spool", "count", "--json"});
    // One unreadable spool makes the status 1, yet the entries of all the others must still be
    // printed, so the output is parsed in full.
    EXPECT_EQ(counted.status, 1);
    const Json counts = json_of(counted);
    expect_count_types(counts);
    const std::string corrupt = "cannot read " + (perch("quiet-02") / SPOOL_FILE_NAME).string() +
                                ": SQLite error 26 (extended 26): file is not a database";
    std::vector<std::pair<std::string, std::string>> entries;
    for (const Json& entry : counts) entries.emplace_back(entry["owl"], entry["perch"]);
    // quiet-03 is missing from the list because a marker alone is no spool. boss-vantil is present
    // although its process has ended: counting goes by the spools on disk, not by live agents.
    EXPECT_EQ(entries,
              (std::vector<std::pair<std::string, std::string>>{{"boss", perch("boss").string()},
                                                                {"boss-vantil",
                                                                 perch("boss/nested/boss-vantil").string()},
                                                                {"boss-w1", perch("boss/nested/boss-w1").string()},
                                                                {"quiet-01", perch("quiet-01").string()},
                                                                {"quiet-02", perch("quiet-02").string()}}));
    // An ASSERT, because the lines below index entries 3 and 4, and reading past the end of a
    // const array is undefined.
    ASSERT_EQ(counts.size(), 5u);
    EXPECT_EQ(counts[3]["messages"], 1) << "the old spool is read as it is";
    EXPECT_EQ(counts[4]["error"], corrupt);
    // The whole of standard error is compared: the same text as in the entry's error member, once,
    // and no complaint about any other spool.
    EXPECT_EQ(counted.err, "qor: " + corrupt + "\n");

    std::vector<std::string> gone_in_order = gone;
    std::sort(gone_in_order.begin(), gone_in_order.end());
    const QorRun dry_run = qor({"prune", "--dry-run", "--json"});
    EXPECT_EQ(dry_run.status, 0) << dry_run.err;
    // Exact equality of the array, so an extra id, a missing one or another order fails. The real
    // prune below is held to the same list.
    EXPECT_EQ(json_of(dry_run), Json(gone_in_order));

    const QorRun doctor = qor({"doctor", "--json"});
    EXPECT_EQ(doctor.status, 1);
    const Json report = json_of(doctor);
    const fs::path registry = owlery() / REGISTRY_FILE_NAME;
    std::vector<std::string> problems;  // every error and warning, as "severity check path"
    for (const Json& finding : report["findings"]) {
        for (const char* member : {"severity", "check", "path", "message"})
            EXPECT_TRUE(finding[member].is_string()) << finding;
        // Findings of severity info are left out of the count, since a healthy home has one too
        // and the old-format spool is reported that way.
        if (finding["severity"] != "info")
            problems.push_back(finding["severity"].get<std::string>() + " " + finding["check"].get<std::string>() +
                               " " + finding["path"].get<std::string>());
    }
    for (const std::string& id : gone)
        EXPECT_TRUE(has_finding(report, "warning", "agent", registry, "\"" + id + "\": its process")) << id;
    EXPECT_TRUE(has_finding(report, "error", "spool", perch("quiet-02") / SPOOL_FILE_NAME, "not a SQLite database"));
    EXPECT_TRUE(
        has_finding(report, "info", "spool", perch("quiet-01") / SPOOL_FILE_NAME, "without delivered and deferred"));
    EXPECT_TRUE(
        has_finding(report, "warning", "marker", perch("quiet-03") / HAS_MESSAGES_MARKER, "without a spool.db"));
    // Nothing else is wrong: not the nested perches, not the other tools' settings.
    EXPECT_EQ(problems.size(), gone.size() + 2) << doctor.out;

    // Must stand before the real prune, which changes the registry.
    expect_tree_unchanged(before);

    const QorRun pruned = qor({"prune"});
    EXPECT_EQ(pruned.status, 0) << pruned.err;
    std::string removed;
    for (const std::string& id : gone_in_order) removed += "removed " + id + "\n";
    // The complete output is compared, so prune must report these ten removals in id order and
    // print nothing else.
    EXPECT_EQ(pruned.out, removed);
    std::vector<std::string> kept = listening;
    kept.insert(kept.end(), quiet.begin(), quiet.end());
    std::sort(kept.begin(), kept.end());
    // The 5 listening and 15 quiet agents remain, 20 in all. Damaged or missing spools among the
    // quiet ones must not cost them their rows, because prune goes by the process alone.
    EXPECT_EQ(registered_ids(), kept);
}

}  // namespace
}  // namespace qor::test
