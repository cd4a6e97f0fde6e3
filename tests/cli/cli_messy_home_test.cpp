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
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "cli/background_run.h"
#include "cli/cli_fixture.h"
#include "common/registry_internal.h"
#include "common/spool_internal.h"
#include "platform/platform.h"
#include "support/case_name.h"
#include "support/loopback_peer.h"
#include "support/store_schemas.h"
#include "unit/sqlite_probe.h"

namespace qor::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Creation time for the planted messages, fixed so that no test depends on the clock.
// old_spool_sql writes the same number out inside its SQL text, so a change here does not reach
// that message.
constexpr std::int64_t NEW_YEAR_2026 = 1767225600;  // 2026-01-01T00:00:00Z

// The old spool, from before the delivered and deferred columns, with one message.
std::string old_spool_sql() {
    // The leading semicolon below ends the table statement before the insert starts. The body 'old
    // mail' is what the old-format case looks for in the output of spool list.
    return std::string(OLD_MESSAGES_TABLE_SQL) +
           ";INSERT INTO messages (from_id, body, created_at) VALUES ('peer', 'old mail', 1767225600)";
}

// Replaces the mode, so the file ends at exactly 0600 whatever the umask gave it. Doctor reports a
// registry that group or others can read, so a planted file with a wider mode could add a second
// problem to a case.
void make_private(const fs::path& file) { fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write); }

bool text_or_null(const Json& value) { return value.is_string() || value.is_null(); }

// Checks the shape of each row, not its values. An ASSERT here ends only this function, so the
// calling test goes on with its own checks, and an empty array passes.
void expect_agent_types(const Json& rows) {
    ASSERT_TRUE(rows.is_array()) << rows;
    for (const Json& row : rows) {
        SCOPED_TRACE(row.dump());
        // The list is compared with its order, so a missing, an extra and a moved member each
        // fail. It must be an ASSERT: the lookups below use operator[] on a const Json, which is
        // undefined for a missing key.
        ASSERT_EQ(keys_of(row), (std::vector<std::string>{"id", "address", "pid", "started", "alive", "loopback",
                                                          "shared_address", "answered", "id_stored", "address_stored",
                                                          "pid_stored", "started_stored"}));
        for (const char* text :
             {"id", "address", "started", "id_stored", "address_stored", "pid_stored", "started_stored"})
            EXPECT_TRUE(text_or_null(row[text])) << text;
        // The pid member stays a number or null even for a row that stores text as its pid; the
        // stored form has the member pid_stored to itself.
        EXPECT_TRUE(row["pid"].is_number_integer() || row["pid"].is_null());
        // The router checks no process for a row without a pid.
        EXPECT_TRUE(row["pid"].is_null() ? row["alive"].is_null() : row["alive"].is_boolean());
        EXPECT_TRUE(row["loopback"].is_boolean());
        EXPECT_TRUE(row["shared_address"].is_boolean());
        // Null is allowed because the same check serves agents without --probe. The probe test
        // adds its own demand that answered is a boolean in each row.
        EXPECT_TRUE(row["answered"].is_boolean() || row["answered"].is_null());
    }
}

void expect_count_types(const Json& entries) {
    ASSERT_TRUE(entries.is_array()) << entries;
    for (const Json& entry : entries) {
        SCOPED_TRACE(entry.dump());
        // As for the agents, the full member list has to hold before the const lookups below may
        // run.
        ASSERT_EQ(keys_of(entry),
                  (std::vector<std::string>{"owl", "perch", "messages", "undelivered", "marker", "error"}));
        EXPECT_TRUE(entry["owl"].is_string());
        EXPECT_TRUE(entry["perch"].is_string());
        EXPECT_TRUE(text_or_null(entry["error"]));
        // Numbers exactly when the spool was read.
        for (const char* number : {"messages", "undelivered"})
            EXPECT_TRUE(entry["error"].is_null() ? entry[number].is_number_integer() : entry[number].is_null())
                << number;
        // Not tied to the error member: the marker is a file beside the spool, so it can be known
        // when the spool cannot be read. The damaged-spool case expects dashes for both numbers
        // but "yes" for its marker.
        EXPECT_TRUE(entry["marker"].is_boolean() || entry["marker"].is_null());
    }
}

// Two shapes are allowed, with and without "invalid". In both of them sync must be an object, so a
// reader of the JSON finds one there even when the stored record is not valid.
void expect_sync_types(const Json& status) {
    ASSERT_TRUE(status.is_object()) << status;
    // "invalid" says why, for a sync member that is no record.
    if (status.contains("invalid")) {
        EXPECT_EQ(keys_of(status), (std::vector<std::string>{"file", "path", "sync", "invalid"}));
        EXPECT_TRUE(status["invalid"].is_string());
    } else {
        EXPECT_EQ(keys_of(status), (std::vector<std::string>{"file", "path", "sync"}));
    }
    EXPECT_TRUE(status["file"].is_string());
    EXPECT_TRUE(status["path"].is_string());
    EXPECT_TRUE(status["sync"].is_object());
}

// What one run must say: its status, a fragment of standard output, and a fragment of
// standard error ("" for none: then standard error stays empty).
struct Said {
    int status = 0;
    // An empty fragment is found in any text, so "" demands nothing of standard output. That
    // differs from err, where "" demands silence.
    std::string out;
    std::string err;
};

// The eight inspections; a cell left empty means "as on the healthy home".
struct Cells {
    // The cases fill these cells with designated initializers, which must follow the order of
    // declaration. A cell moved here has to move in the cases too.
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

// The system's text for ELOOP, the error for a path that never stops leading to another link.
constexpr const char* LINK_LOOP = "Too many levels of symbolic links";

// The test's own process, which is certain to be running while qor looks at the row. It is text
// because it is joined into SQL statements and expected messages.
std::string alive_pid() { return std::to_string(platform::current_pid()); }

// Declared ahead because MessyCase names the fixture in the type of plant, while the fixture's
// functions return vectors of MessyCase.
class CliMessyHome;

// A healthy home with one problem planted, and what the inspections must say of it.
struct MessyCase {
    const char* what;
    // The owl given to spool list. It is the healthy render-owl unless the case plants a perch
    // whose listing matters.
    std::string list_owl;
    // Plants the problem on the healthy home; gives what each inspection must say of it.
    std::function<Cells(const CliMessyHome&)> plant;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's words in a failure,
// where it would otherwise dump the bytes of the struct.
void PrintTo(const MessyCase& c, std::ostream* out) { *out << c.what; }

// A plant function gets the fixture as a const reference, so each helper it calls must be const.
// The helpers change files on disk, not members.
class CliMessyHome : public CliTest {
public:
    // The homes with one problem, by where it lies. Members, so that the cases plant through
    // the helpers here.
    static std::vector<MessyCase> home_problems();
    static std::vector<MessyCase> registry_problems();
    static std::vector<MessyCase> perch_problems();
    static std::vector<MessyCase> settings_problems();

protected:
    // One live agent with its spool and a settings file of a valid record, each as private
    // as the library makes its own files.
    void make_healthy_home() const {
        // The healthy answers in the first TEST_P rest on these names: render-owl, "healthy mail"
        // and a settings file that reads as ok. Nothing has to listen at this address, since none
        // of the eight inspections there uses --probe.
        register_agent("render-owl", "127.0.0.1:41234", alive_pid());
        add_spool_row(perch("render-owl"), "operator", "healthy mail", NEW_YEAR_2026);
        write_file(home() / "settings.json", R"({"sync": {"state": "declined"}})");
        make_private(home() / "settings.json");
    }

    // A database made by hand, as private as the library's.
    void make_database(const fs::path& file, const std::string& sql) const {
        // Makes the perch if it is not there yet and accepts one that is. The SQL runs against
        // whatever the file already holds, so a plant that creates a table anew must first remove
        // the old file.
        fs::create_directories(file.parent_path());
        SqliteProbe(file).exec(sql);
        make_private(file);
    }

    std::string registry() const { return (owlery() / REGISTRY_FILE_NAME).string(); }

    // What every inspection but doctor says of a home it cannot use.
    Said no_home() const { return {1, "", "qor: no home at " + home().string() + " (chosen by QOR_HOME)\n"}; }
    Said home_not_a_directory() const {
        return {1, "", "qor: the home " + home().string() + " (chosen by QOR_HOME) is not a directory\n"};
    }
    std::string no_owlery_note() const { return "qor: note: no owlery at " + owlery().string(); }
    std::string owlery_loop_error() const {
        return "qor: cannot read the owlery " + owlery().string() + ": " + LINK_LOOP;
    }

    // Output is matched by fragments, so a case names only the words that matter to it. The checks
    // are EXPECTs: one run can report a wrong status and a wrong text together.
    void expect_said(const QorRun& run, const Said& said) const {
        EXPECT_EQ(run.status, said.status) << "out:\n" << run.out << "err:\n" << run.err;
        EXPECT_NE(run.out.find(said.out), std::string::npos) << "no \"" << said.out << "\" in:\n" << run.out;
        if (said.err.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_NE(run.err.find(said.err), std::string::npos) << "no \"" << said.err << "\" in:\n" << run.err;
        }
        // With status 0 an all-clear can be true: on the healthy home prune --dry-run answers "no
        // rows of ended processes". The checks below are for runs that report failure, where the
        // same words would hide it.
        if (run.status == 0) return;
        for (const char* all_clear : ALL_CLEAR) EXPECT_EQ(run.out.find(all_clear), std::string::npos) << run.out;
        // The all-clear of the JSON forms. The whole output is compared, since an empty array
        // inside a longer answer claims nothing.
        EXPECT_NE(run.out, "[]\n");
    }

    // The JSON of a run that printed any, with its types checked.
    static void check_json(const QorRun& run, void (*check_types)(const Json&)) {
        // A run that stops at a missing home has no JSON to parse. Where JSON is due, an empty
        // output has already failed in expect_said, which looks for a fragment of it.
        if (run.out.empty()) return;
        check_types(json_of(run));
    }
};

// The fixture that a case plants through.
using Home = const CliMessyHome&;

// The home and its owlery, and a home with no problem at all.
std::vector<MessyCase> CliMessyHome::home_problems() {
    // The first case plants nothing and leaves all cells empty, so it tests the healthy answers
    // themselves. The other cases lean on those answers wherever they leave a cell out.
    return {
        {"no problem at all", "render-owl", [](Home) { return Cells{}; }},
        {"a missing home", "render-owl",
         [](Home t) {
             // Seven inspections refuse with a message on standard error. Doctor differs: the
             // missing home is one of its findings, so it goes to standard output and standard
             // error stays empty.
             fs::remove_all(t.home());
             return Cells{.agents = t.no_home(),
                          .agents_json = t.no_home(),
                          .prune_dry_run = t.no_home(),
                          .count = t.no_home(),
                          .count_json = t.no_home(),
                          .list = t.no_home(),
                          .sync_json = t.no_home(),
                          .doctor = Said{1, "missing: there is no home here", ""}};
         }},
        {"a home that is a file", "render-owl",
         [](Home t) {
             // The directory has to go first, because a file cannot be written at a path that a
             // directory holds.
             fs::remove_all(t.home());
             write_file(t.home(), "not a home");
             return Cells{.agents = t.home_not_a_directory(),
                          .agents_json = t.home_not_a_directory(),
                          .prune_dry_run = t.home_not_a_directory(),
                          .count = t.home_not_a_directory(),
                          .count_json = t.home_not_a_directory(),
                          .list = t.home_not_a_directory(),
                          .sync_json = t.home_not_a_directory(),
                          .doctor = Said{1, t.home().string() + ": not a directory", ""}};
         }},
        {"no owlery yet", "render-owl",
         [](Home t) {
             // The all-clear texts are right here, with status 0: nothing was ever registered or
             // spooled. The note on standard error tells this apart from an empty owlery. Sync
             // status has no cell, since settings.json lies in the home and not in the owlery.
             fs::remove_all(t.owlery());
             return Cells{.agents = Said{0, "no agents registered\n", t.no_owlery_note()},
                          .agents_json = Said{0, "[]\n", t.no_owlery_note()},
                          .prune_dry_run = Said{0, "no rows of ended processes\n", t.no_owlery_note()},
                          .count = Said{0, "no spools\n", t.no_owlery_note()},
                          .count_json = Said{0, "[]\n", t.no_owlery_note()},
                          .list = Said{0, "no messages\n", t.no_owlery_note()},
                          .doctor = Said{0, "no owlery yet", ""}};
         }},
        {"an owlery that is a loop of links", "render-owl",
         [](Home t) {
             fs::remove_all(t.owlery());
             // The target is relative, so it is resolved beside the link and leads back to the
             // link itself. Unlike the missing owlery above, this one exists but cannot be looked
             // into, so the inspections that need it must fail and not answer "none".
             fs::create_directory_symlink("owlery", t.owlery());
             return Cells{.agents = Said{1, "", LINK_LOOP},
                          .agents_json = Said{1, "", LINK_LOOP},
                          .prune_dry_run = Said{1, "", LINK_LOOP},
                          .count = Said{1, "", t.owlery_loop_error()},
                          .count_json = Said{1, "", t.owlery_loop_error()},
                          .list = Said{1, "", t.owlery_loop_error()},
                          .doctor = Said{1, t.owlery().string() + ": a loop of symbolic links", ""}};
         }},
    };
}

// The registry and its rows.
std::vector<MessyCase> CliMessyHome::registry_problems() {
    return {
        {"a registry that is no database", "render-owl",
         [](Home t) {
             // These bytes lack the header that starts a SQLite file, so SQLite answers 26,
             // SQLITE_NOTADB. The cells of spool count and spool list stay empty: the spools are
             // read without the registry and answer as on the healthy home.
             write_file(t.registry(), std::string(8192, 'x'));
             return Cells{.agents = Said{1, "", "qor: cannot read " + t.registry() + ": SQLite error 26"},
                          .agents_json = Said{1, "", "qor: cannot read " + t.registry() + ": SQLite error 26"},
                          .prune_dry_run = Said{1, "", "qor: cannot prune " + t.registry() + ": SQLite error 26"},
                          .doctor = Said{1, "not a SQLite database", ""}};
         }},
        {"a registry whose agents table lacks a column", "render-owl",
         [](Home t) {
             // The healthy registry already has an agents table, so CREATE TABLE would fail on it.
             // The new file keeps the healthy agent with a live pid, which leaves the missing
             // column as the one problem.
             fs::remove(t.registry());
             t.make_database(t.registry(),
                             "CREATE TABLE agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, pid INTEGER NOT NULL);"
                             "INSERT INTO agents VALUES ('render-owl', '127.0.0.1:41234', " +
                                 alive_pid() + ")");
             return Cells{.agents = Said{1, "", "the agents table has no column started (it has id, address, pid)"},
                          .agents_json = Said{1, "",
                                              "the agents table has no column started (it has id, address, pid)"},
                          // prune reads only id and pid.
                          .doctor = Said{1, "lacks the column started", ""}};
         }},
        {"a world-readable registry", "render-owl",
         [](Home t) {
             // Mode 0644 is the private 0600 plus read for group and for others. The contents are
             // untouched, so doctor alone has something to say and the other inspections answer as
             // before.
             fs::permissions(t.registry(), fs::perms(0644));
             return Cells{.doctor = Said{1, t.registry() + ": group or others may read or write it (mode 0644)", ""}};
         }},
        {"a row whose pid is text", "render-owl",
         [](Home t) {
             // The quotes belong to the argument, which makes it an SQL text value; the other
             // cases pass bare digits. The prune cell stays empty: a row without a usable pid must
             // not be taken for one whose process has ended.
             t.register_agent("text-owl", "127.0.0.1:41300", "'abc'");
             return Cells{.agents = Said{0, "not a pid", ""},
                          .agents_json = Said{0, R"("pid_stored": "'abc'")", ""},
                          .doctor = Said{1, "is no process id", ""}};
         }},
        {"rows of agents whose process is gone", "render-owl",
         [](Home t) {
             // One dead pid serves both rows, because doctor's message is expected to name that
             // number. The agents cell stays empty: its table must still show render-owl, and
             // "alive": false is looked for in the JSON form.
             const std::string dead = std::to_string(dead_pid());
             t.register_agent("dead-owl", "127.0.0.1:41301", dead);
             t.register_agent("gone-owl", "127.0.0.1:41302", dead);
             return Cells{.agents_json = Said{0, R"("alive": false)", ""},
                          .prune_dry_run = Said{0, "would remove dead-owl\nwould remove gone-owl\n", ""},
                          .doctor = Said{1, "\"gone-owl\": its process " + dead + " is gone; qor prune removes the row",
                                         ""}};
         }},
        {"a row whose address is not loopback", "render-owl",
         [](Home t) {
             // The address comes from a block reserved for documentation, so it names no real
             // host, and no run here connects to it. The live pid keeps the address as the only
             // problem of the row.
             t.register_agent("far-owl", "192.0.2.7:4000", alive_pid());
             return Cells{.agents_json = Said{0, R"("loopback": false)", ""},
                          .doctor = Said{1, "not a loopback address", ""}};
         }},
        {"two rows that share one address, spelled two ways", "render-owl",
         [](Home t) {
             // Both spellings are the IPv6 loopback address with port 41303. As text they differ,
             // so the pair is found only if the addresses are compared by what they mean and not
             // by how they are written.
             t.register_agent("one-owl", "[::1]:41303", alive_pid());
             t.register_agent("two-owl", "[0:0:0:0:0:0:0:1]:41303", alive_pid());
             return Cells{.agents_json = Said{0, R"("shared_address": true)", ""},
                          .doctor = Said{1, "\"one-owl\", \"two-owl\" share the address", ""}};
         }},
    };
}

// Perches, their spools and markers.
std::vector<MessyCase> CliMessyHome::perch_problems() {
    return {
        {"a stray .has-messages marker", "stray-owl",
         [](Home t) {
             // The perch exists and holds nothing but the marker. Listing it succeeds with "no
             // messages", but a note must say that there was no spool to read.
             fs::create_directories(t.perch("stray-owl"));
             write_file(t.perch("stray-owl") / HAS_MESSAGES_MARKER, "");
             return Cells{.list = Said{0, "no messages\n",
                                       "qor: note: no spool.db in " + t.perch("stray-owl").string()},
                          .doctor = Said{1, "without a spool.db", ""}};
         }},
        {"waiting messages without a marker", "render-owl",
         [](Home t) {
             // The expected line ends with one message, one undelivered and no marker. Count only
             // reports the missing marker, with status 0; doctor is the one that calls it a
             // problem.
             fs::remove(t.perch("render-owl") / HAS_MESSAGES_MARKER);
             return Cells{.count = Said{0, "1            1  no\n", ""},
                          .count_json = Said{0, R"("marker": false)", ""},
                          .doctor = Said{1, "1 message waits in the spool but the .has-messages marker is missing",
                                         ""}};
         }},
        {"an old-format spool without delivered and deferred", "old-owl",
         [](Home t) {
             // The marker is planted too, so that the format is the only thing odd about this
             // perch. Doctor then mentions it but still ends with status 0. Without a delivered
             // column the message has to count as undelivered, hence 1 and 1.
             t.make_database(t.perch("old-owl") / SPOOL_FILE_NAME, old_spool_sql());
             write_file(t.perch("old-owl") / HAS_MESSAGES_MARKER, "");
             return Cells{.count = Said{0, "old-owl     old-owl            1            1  yes\n", ""},
                          .count_json = Said{0, R"("perch": ")" + t.perch("old-owl").string() + R"(",)", ""},
                          .list = Said{0, "         -         -  old mail\n", ""},
                          .doctor = Said{0, "without delivered and deferred", ""}};
         }},
        {"a spool.db whose pages are damaged", "junk-owl",
         [](Home t) {
             // Forty bodies of 400 bytes are 16000 bytes, more than the 12288 that the damage
             // below skips, so some rows are sure to lie in the damaged part. The letters wrap
             // from 'z' to 'a' at i = 26.
             for (int i = 0; i < 40; ++i)
                 t.add_spool_row(t.perch("junk-owl"), "peer", std::string(400, static_cast<char>('a' + i % 26)),
                                 NEW_YEAR_2026 + i);
             // The schema on page 1 and the table's root stay whole; the rows' pages do not.
             std::string bytes = read_file(t.perch("junk-owl") / SPOOL_FILE_NAME);
             // The loop starts at byte 12288, the first of page 4 when pages have 4096 bytes.
             // There i * 7 is 86016, which is 336 times 256, so the byte is 0. The same holds at
             // each later page start, and 0 is no b-tree page type, so SQLite answers 11,
             // SQLITE_CORRUPT.
             for (std::size_t i = 3 * 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
             write_file(t.perch("junk-owl") / SPOOL_FILE_NAME, bytes);
             const std::string junk_error = "qor: cannot read " + (t.owlery() / "junk-owl" / SPOOL_FILE_NAME).string() +
                                            ": SQLite error 11";
             // One bad spool must not hide the rest: count still prints a line for it, with dashes
             // for the numbers, and ends with status 1. The JSON form prints its array as well, so
             // the type check sees an entry with an error and null numbers.
             return Cells{.count = Said{1, "junk-owl    junk-owl           -            -  yes\n", junk_error},
                          .count_json = Said{1, R"("owl": "junk-owl")", junk_error},
                          .list = Said{1, "", junk_error},
                          .doctor = Said{1, "spool.db: cannot be read: SQLite error 11", ""}};
         }},
        {"the perch of an agent that is not registered", "lone-owl",
         [](Home t) {
             // Mail may wait for an agent that registers later, so doctor notes this perch without
             // failing and the other inspections read it like any other.
             t.add_spool_row(t.perch("lone-owl"), "peer", "for later", NEW_YEAR_2026);
             return Cells{.count = Said{0, "lone-owl", ""},
                          .count_json = Said{0, R"("owl": "lone-owl")", ""},
                          .list = Said{0, "for later", ""},
                          .doctor = Said{0, "\"lone-owl\" is not registered", ""}};
         }},
        {"a worker's spool in a flat perch", "render-owl",
         [](Home t) {
             // This perch lies beside render-owl's, while the next case puts workers' perches
             // under render-owl/nested. Count and list stay as they were; only doctor objects to
             // the place.
             t.add_spool_row(t.perch("render-owl-w2"), "render-owl", "task for the worker", NEW_YEAR_2026);
             return Cells{.doctor = Said{1, "nothing is spooled here and the agent never reads it", ""}};
         }},
        {"the nested perches of two workers", "render-owl-w1",
         [](Home t) {
             // The first element spells out std::pair, which fixes the type of the whole
             // initializer list; the second can then be plain braces.
             for (const auto& [worker, address] :
                  {std::pair{"render-owl-w1", "127.0.0.1:41304"}, {"render-owl-vantil", "127.0.0.1:41305"}}) {
                 t.register_agent(worker, address, alive_pid());
                 t.add_spool_row(t.perch("render-owl/nested") / worker, "render-owl", "task", NEW_YEAR_2026);
             }
             // The perch is shown by its path under the owlery, and spool list finds it from the
             // worker's bare name. Doctor has no cell, so registered workers with nested perches
             // must leave its healthy summary as it is.
             return Cells{.count = Said{0, "render-owl-w1      render-owl/nested/render-owl-w1", ""},
                          .count_json = Said{0,
                                             R"("perch": ")" + t.perch("render-owl/nested/render-owl-vantil").string(),
                                             ""},
                          .list = Said{0, "perch " + t.perch("render-owl/nested/render-owl-w1").string() + "\n", ""}};
         }},
    };
}

// The settings file.
std::vector<MessyCase> CliMessyHome::settings_problems() {
    return {
        {"a settings.json that is no JSON object", "render-owl",
         [](Home t) {
             // This is valid JSON but an array, so it tests the shape of the file and not its
             // syntax. Sync status still answers with status 0 and says what is wrong in its file
             // member.
             write_file(t.home() / "settings.json", "[1, 2]");
             return Cells{.sync_json = Said{0, R"("file": "not an object")", ""},
                          .doctor = Said{1, "not a JSON object", ""}};
         }},
        {"a sync record whose state is no stored state", "render-owl",
         [](Home t) {
             // States are matched with their case: "enabled" would be valid, "Enabled" is not.
             write_file(t.home() / "settings.json", R"({"sync": {"state": "Enabled"}})");
             // The raw string keeps each backslash. The reason is looked for inside printed JSON,
             // where its own quotes appear as a backslash and a quote.
             const std::string why = R"(the member \"state\" holds the string \"Enabled\": a state is one of unset, )"
                                     R"(enabled, declined, remind-later, failing)";
             return Cells{.sync_json = Said{0, R"("invalid": ")" + why + "\"", ""},
                          .doctor = Said{1, "no valid sync record", ""}};
         }},
        {"a settings.json with another tool's members", "render-owl",
         [](Home t) {
             // The sync record stands between members of other tools. Empty cells mean that all
             // eight inspections must answer exactly as if those members were not there.
             write_file(t.home() / "settings.json",
                        R"({"theme": {"dark": true}, "sync": {"state": "declined"}, "plugins": [1, "two"]})");
             return Cells{};
         }},
    };
}

// Each case on a healthy home of its own.
class CliOneProblemHome : public CliMessyHome, public ::testing::WithParamInterface<MessyCase> {};

// Plants one problem, runs the eight inspections in turn and compares the files once at the end. A
// changed tree therefore shows that one of the runs wrote something, but not which.
TEST_P(CliOneProblemHome, EachInspectionSaysWhatIsWrongWithTheHomeAndChangesNothing) {
    make_healthy_home();
    // The cells are built while planting because they hold paths and pids that exist only for this
    // home.
    const Cells cells = GetParam().plant(*this);
    // Taken after the planting, so the planted problem belongs to the state that must not change.
    const TreeSnapshot before = exact_snapshot(root());

    // Each entry pairs a command with the case's cell, the healthy answer that stands in for an
    // empty cell, and the type check of its JSON form, or nullptr where plain text is printed.
    const struct {
        std::vector<std::string> args;
        std::optional<Said> said;
        Said healthy;
        void (*json_types)(const Json&);
    } runs[] = {
        {{"agents"}, cells.agents, {0, "render-owl", ""}, nullptr},
        {{"agents", "--json"}, cells.agents_json, {0, R"("id": "render-owl")", ""}, expect_agent_types},
        {{"prune", "--dry-run"}, cells.prune_dry_run, {0, "no rows of ended processes\n", ""}, nullptr},
        {{"spool", "count"}, cells.count, {0, "render-owl", ""}, nullptr},
        {{"spool", "count", "--json"}, cells.count_json, {0, R"("owl": "render-owl")", ""}, expect_count_types},
        {{"spool", "list", GetParam().list_owl}, cells.list, {0, "healthy mail", ""}, nullptr},
        {{"sync", "status", "--json"}, cells.sync_json, {0, R"("file": "ok")", ""}, expect_sync_types},
        {{"doctor"}, cells.doctor, {0, "0 errors, 0 warnings, 1 info in " + home().string() + "\n", ""}, nullptr},
    };
    // The loop uses EXPECTs throughout expect_said, so a failing inspection does not keep the
    // later ones from running, and the trace names the command that failed.
    for (const auto& run : runs) {
        std::string command = "qor";
        for (const std::string& arg : run.args) command += " " + arg;
        SCOPED_TRACE(command);
        const QorRun done = qor(run.args);
        expect_said(done, run.said.value_or(run.healthy));
        if (run.json_types != nullptr) check_json(done, run.json_types);
    }
    expect_tree_unchanged(before);
}

// Every message of every spool under the owlery that SQLite can read, as "perch-free" keys
// (id, sender, body, time), and the bytes of each spool.db it cannot read.
struct HomeMail {
    // A multiset, because the keys leave out the perch: two spools can hold messages with the same
    // id, sender, body and time, and losing one of them must show.
    std::multiset<std::string> messages;
    std::vector<std::string> unreadable;
};

HomeMail mail_in(const fs::path& owlery) {
    HomeMail mail;
    std::error_code error;
    // The error_code form does not throw for a missing home or a loop of links. Such an owlery
    // simply yields no mail, and the comparison after doctor --fix then has nothing to demand.
    if (!fs::is_directory(owlery, error)) return mail;
    for (auto it = fs::recursive_directory_iterator(owlery, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        // Only the exact file name counts as a spool. A broken spool that was set aside under
        // another name is not found here but by its bytes, through contents_under.
        if (it->path().filename() != SPOOL_FILE_NAME || !it->is_regular_file()) continue;
        // Read without a lock or the -wal, creating nothing beside the file.
        const std::string uri = "file:" + it->path().string() + "?mode=ro&immutable=1";
        sqlite3* db = nullptr;
        // SQLITE_OPEN_URI makes SQLite read the "file:" form, without which mode and immutable
        // would be part of a file name. Opening succeeds even for a file of plain text, since
        // SQLite reads the header later; such a file fails at the prepare below.
        bool read = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK;
        sqlite3_stmt* rows = nullptr;
        std::multiset<std::string> found;
        read = read && sqlite3_prepare_v2(db, "SELECT id, from_id, body, created_at FROM messages", -1, &rows,
                                          nullptr) == SQLITE_OK;
        int step = SQLITE_DONE;
        while (read && (step = sqlite3_step(rows)) == SQLITE_ROW) {
            std::string key;
            for (int column = 0; column < 4; ++column) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(rows, column));
                // The separator keeps columns apart: without it "ab" then "c" would give the same
                // key as "a" then "bc". A NULL column has no text and counts as an empty one.
                key.append(text != nullptr ? text : "").push_back('\x1f');
            }
            found.insert(key);
        }
        // The loop also ends on an error, for instance at a damaged page. Anything but SQLITE_DONE
        // makes the whole file unreadable, and the rows found so far are dropped, so a half-read
        // spool is judged by its bytes.
        read = read && step == SQLITE_DONE;
        // Reached on each path: finalizing a null statement does nothing, and SQLite can hand out
        // a handle that needs closing even when the open failed.
        sqlite3_finalize(rows);
        sqlite3_close_v2(db);
        if (read) mail.messages.insert(found.begin(), found.end());
        else mail.unreadable.push_back(read_file(it->path()));
    }
    return mail;
}

// Every regular file's bytes under dir.
std::multiset<std::string> contents_under(const fs::path& dir) {
    std::multiset<std::string> contents;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) contents.insert(read_file(entry.path()));
    return contents;
}

// doctor --fix on each messy home: a dry run first, which changes nothing, then the fixes,
// after which doctor finds no error and no warning it could fix, and every message is still
// there: in a spool, byte for byte, or in the broken file kept beside it.
TEST_P(CliOneProblemHome, DoctorFixLeavesNothingItCouldFixAndLosesNoMessage) {
    make_healthy_home();
    GetParam().plant(*this);
    const TreeSnapshot before = exact_snapshot(root());
    const QorRun dry = qor({"doctor", "--fix", "--dry-run"});
    // "not fixed: " contains "fixed: ", so this one search rules out both reports in a dry run.
    EXPECT_EQ(dry.out.find("fixed: "), std::string::npos) << dry.out;
    expect_tree_unchanged(before);

    // Read before the real run and compared with the state after it. It is read with immutable=1,
    // so taking this inventory does not alter the spools that doctor is about to work on.
    const HomeMail mail = mail_in(owlery());
    const QorRun fixed = qor({"doctor", "--fix"});
    EXPECT_EQ(fixed.out.find("not fixed: "), std::string::npos) << fixed.out;
    const QorRun after = qor({"doctor", "--json"});
    ASSERT_FALSE(after.out.empty()) << after.err;
    const Json after_report = json_of(after);
    for (const Json& finding : after_report["findings"]) {
        EXPECT_TRUE(finding["code"].is_string()) << finding;
        // Doctor may still report errors and warnings, so its status is not checked. What must not
        // remain is one that it offers to repair itself.
        if (finding["severity"] != "info") {
            EXPECT_TRUE(finding["fix"].is_null()) << "left to fix: " << finding;
        }
    }
    const HomeMail left = mail_in(owlery());
    // Before and after are compared by count: a key found twice must be there at least twice. The
    // perch is not in the key, so a message moved to another spool is not taken for lost.
    for (const std::string& message : mail.messages)
        EXPECT_GE(left.messages.count(message), mail.messages.count(message)) << "lost: " << message;
    // contents_under throws for a missing directory. An unreadable spool found before proves that
    // there was an owlery to search.
    if (!mail.unreadable.empty()) {
        const std::multiset<std::string> kept = contents_under(owlery());
        // The bytes must exist exactly once under any name: zero would mean a lost file, two a
        // needless copy.
        for (const std::string& bytes : mail.unreadable) EXPECT_EQ(kept.count(bytes), 1u) << "a broken spool is gone";
    }
}

// GoogleTest lists the cases before any fixture exists. That is why the lists come from static
// functions and each plant gets its fixture as an argument later. Each list feeds both TEST_Ps
// above.
INSTANTIATE_TEST_SUITE_P(Home, CliOneProblemHome, ::testing::ValuesIn(CliMessyHome::home_problems()), NamedByWhat());
INSTANTIATE_TEST_SUITE_P(Registry, CliOneProblemHome, ::testing::ValuesIn(CliMessyHome::registry_problems()),
                         NamedByWhat());
INSTANTIATE_TEST_SUITE_P(Perch, CliOneProblemHome, ::testing::ValuesIn(CliMessyHome::perch_problems()), NamedByWhat());
INSTANTIATE_TEST_SUITE_P(Settings, CliOneProblemHome, ::testing::ValuesIn(CliMessyHome::settings_problems()),
                         NamedByWhat());

// An operator's busy home with many problems at once: five agents listen; every other
// address refuses, since a socket is bound there that does not listen. Ten rows are of ended
// processes, two of them nested workers. Beside them an old spool, one that is no database,
// a marker without a spool and a settings file that other tools share.
class CliBusyHome : public CliMessyHome {
protected:
    void SetUp() override {
        ASSERT_TRUE(sleeper_.started());
        // Numbers are padded to two digits, here and for quiet_, so that the order as text is the
        // order by number: quiet-09 comes before quiet-10.
        for (int i = 1; i <= 8; ++i) gone_.push_back("gone-0" + std::to_string(i));
        for (int i = 1; i <= 15; ++i) quiet_.push_back((i < 10 ? "quiet-0" : "quiet-") + std::to_string(i));
        register_all(listening_, true, alive_);
        register_all(gone_, false, dead_);
        register_all(quiet_, false, alive_);
        // 5 listening, 2 + 8 gone and 15 quiet make 30. This also catches a failed bind, because
        // the ASSERT in register_all ends only that function and not SetUp.
        ASSERT_EQ(registered_ids().size(), 30u);

        add_spool_row(perch("boss"), "operator", "status?", NEW_YEAR_2026);
        add_spool_row(perch("boss/nested/boss-w1"), "boss", "task 1", NEW_YEAR_2026);
        // boss-vantil is one of the ended processes, yet its mail stays. The count test expects
        // this perch among its five entries.
        add_spool_row(perch("boss/nested/boss-vantil"), "boss", "notes", NEW_YEAR_2026);
        make_database(perch("quiet-01") / SPOOL_FILE_NAME, old_spool_sql());
        write_file(perch("quiet-01") / HAS_MESSAGES_MARKER, "");
        fs::create_directories(perch("quiet-02"));
        write_file(perch("quiet-02") / SPOOL_FILE_NAME, "this is no database, just text\n");
        // Keeps the file as private as the other spools, so that its contents are its one problem.
        make_private(perch("quiet-02") / SPOOL_FILE_NAME);
        fs::create_directories(perch("quiet-03"));
        write_file(perch("quiet-03") / HAS_MESSAGES_MARKER, "");
        write_file(home() / "settings.json",
                   R"({"editor": {"font": "mono", "size": 12}, "sync": {"state": "enabled"}, "recent": ["a", "b"]})");
        make_private(home() / "settings.json");
        // Last, so that the snapshot includes all that was planted. The tests that only look
        // compare against it.
        before_ = exact_snapshot(root());
    }

    // Registers each of ids at an address of its own, with the pids given in turn.
    void register_all(const std::vector<std::string>& ids, bool listens, const std::array<std::string, 2>& pids) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // Bound without listening, a socket holds its port and refuses connections, and no
            // other process can take the port and answer in its place.
            std::optional<LoopbackSocket> socket = LoopbackSocket::bind(LoopbackFamily::V4, listens);
            ASSERT_TRUE(socket);
            // The pids alternate by position: with two of them, the ids at 0, 2 and 4 get the
            // first and those at 1 and 3 the second.
            register_agent(ids[i], socket->address_text(), pids[i % pids.size()]);
            // Keeps the socket open until the fixture ends. While all of them are open the ports
            // differ, which the probe test relies on when it expects no shared address.
            sockets_.push_back(std::move(*socket));
        }
    }

    // Prune names its rows in the order of ids, and two tests compare that output as a whole. The
    // sort keeps this right even if the names are changed.
    std::vector<std::string> gone_in_order() const {
        std::vector<std::string> gone_in_order = gone_;
        std::sort(gone_in_order.begin(), gone_in_order.end());
        return gone_in_order;
    }

    // A second process that is alive while the test runs; it is killed when the test ends.
    BackgroundRun sleeper_{"/bin/sleep", {"120"}, environment()};
    // Members are initialized in the order of declaration, so sleeper_ must stay above this line,
    // which reads its pid.
    const std::array<std::string, 2> alive_ = {alive_pid(), std::to_string(sleeper_.pid())};
    const std::array<std::string, 2> dead_ = {std::to_string(dead_pid()), std::to_string(dead_pid())};
    // In the order of ids, and it must stay so: the probe test compares the answering rows with
    // this list as it stands.
    const std::vector<std::string> listening_ = {"boss", "boss-w1", "scout-1", "scout-2", "scout-3"};
    // The two workers' ids; SetUp adds gone-01 to gone-08.
    std::vector<std::string> gone_ = {"boss-vantil", "boss-w2"};
    std::vector<std::string> quiet_;
    std::vector<LoopbackSocket> sockets_;
    TreeSnapshot before_;
};

TEST_F(CliBusyHome, AgentsProbeFindsExactlyTheListenersAndTheEndedProcesses) {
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
        if (row["answered"] == true) answered.push_back(row["id"]);
        EXPECT_TRUE(row["answered"].is_boolean());
        const bool ended = std::find(gone_.begin(), gone_.end(), row["id"]) != gone_.end();
        // Alive and answered are separate facts: the quiet agents have a live process at an
        // address that refuses.
        EXPECT_EQ(row["alive"], !ended);
        EXPECT_EQ(row["shared_address"], false);
    }
    EXPECT_EQ(answered, listening_);
    expect_tree_unchanged(before_);
}

TEST_F(CliBusyHome, SpoolCountNamesEveryPerchAndTheSpoolItCannotRead) {
    const QorRun counted = qor({"spool", "count", "--json"});
    // One unreadable spool makes the status 1, but the entries of all five spools are still
    // printed. quiet-03 has a marker and no spool.db, so it has no entry.
    EXPECT_EQ(counted.status, 1);
    const Json counts = json_of(counted);
    expect_count_types(counts);
    const std::string corrupt = "cannot read " + (perch("quiet-02") / SPOOL_FILE_NAME).string() +
                                ": SQLite error 26 (extended 26): file is not a database";
    std::vector<std::pair<std::string, std::string>> entries;
    for (const Json& entry : counts) entries.emplace_back(entry["owl"], entry["perch"]);
    EXPECT_EQ(entries,
              (std::vector<std::pair<std::string, std::string>>{{"boss", perch("boss").string()},
                                                                {"boss-vantil",
                                                                 perch("boss/nested/boss-vantil").string()},
                                                                {"boss-w1", perch("boss/nested/boss-w1").string()},
                                                                {"quiet-01", perch("quiet-01").string()},
                                                                {"quiet-02", perch("quiet-02").string()}}));
    // Guards the two lookups below, which use fixed places in the list: 3 is quiet-01 with the old
    // spool, 4 is quiet-02 with the broken one.
    ASSERT_EQ(counts.size(), 5u);
    EXPECT_EQ(counts[3]["messages"], 1) << "the old spool is read as it is";
    EXPECT_EQ(counts[4]["error"], corrupt);
    // Compared whole: standard error carries the same text as the entry's error member and nothing
    // about the other spools.
    EXPECT_EQ(counted.err, "qor: " + corrupt + "\n");
    expect_tree_unchanged(before_);
}

TEST_F(CliBusyHome, PruneDryRunNamesExactlyTheRowsOfEndedProcesses) {
    const QorRun dry_run = qor({"prune", "--dry-run", "--json"});
    EXPECT_EQ(dry_run.status, 0) << dry_run.err;
    // The JSON form is a plain array of ids. Finding rows to remove is no failure, so the status
    // above is 0.
    EXPECT_EQ(json_of(dry_run), Json(gone_in_order()));
    expect_tree_unchanged(before_);
}

TEST_F(CliBusyHome, DoctorFindsEachProblemAndNothingElse) {
    const QorRun doctor = qor({"doctor", "--json"});
    EXPECT_EQ(doctor.status, 1);
    const Json report = json_of(doctor);
    const fs::path registry = owlery() / REGISTRY_FILE_NAME;
    std::vector<std::string> problems;  // every error and warning, as "severity check path"
    for (const Json& finding : report["findings"]) {
        for (const char* member : {"severity", "check", "path", "message"})
            EXPECT_TRUE(finding[member].is_string()) << finding;
        if (finding["severity"] != "info")
            problems.push_back(finding["severity"].get<std::string>() + " " + finding["check"].get<std::string>() +
                               " " + finding["path"].get<std::string>());
    }
    // One warning for each ended process, matched by its quoted id, so that one agent's finding
    // cannot pass for another's.
    for (const std::string& id : gone_)
        EXPECT_TRUE(has_finding(report, "warning", "agent", registry, "\"" + id + "\": its process")) << id;
    EXPECT_TRUE(has_finding(report, "error", "spool", perch("quiet-02") / SPOOL_FILE_NAME, "not a SQLite database"));
    EXPECT_TRUE(
        has_finding(report, "info", "spool", perch("quiet-01") / SPOOL_FILE_NAME, "without delivered and deferred"));
    EXPECT_TRUE(
        has_finding(report, "warning", "marker", perch("quiet-03") / HAS_MESSAGES_MARKER, "without a spool.db"));
    // Nothing else is wrong: not the nested perches, not the other tools' settings.
    EXPECT_EQ(problems.size(), gone_.size() + 2) << doctor.out;
    expect_tree_unchanged(before_);
}

TEST_F(CliBusyHome, PruneRemovesExactlyTheRowsOfEndedProcesses) {
    const QorRun pruned = qor({"prune"});
    EXPECT_EQ(pruned.status, 0) << pruned.err;
    std::string removed;
    for (const std::string& id : gone_in_order()) removed += "removed " + id + "\n";
    EXPECT_EQ(pruned.out, removed);
    // The agents that must survive are the 5 listening and the 15 quiet ones. A refusing address
    // is no reason for removal; only an ended process is. No snapshot is compared here, since this
    // run is meant to change the registry.
    std::vector<std::string> kept = listening_;
    kept.insert(kept.end(), quiet_.begin(), quiet_.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(registered_ids(), kept);
}

}  // namespace
}  // namespace qor::test
