// qor doctor on messy homes: each home has one problem planted, and doctor must name it with
// its severity, exit with 1 for an error or a warning (0 otherwise), and leave every file as
// it was, byte for byte and mode for mode, the -wal and -shm files SQLite keeps included.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <qor/registry.h>
#include <qor/spool.h>

#include "cli/cli_fixture.h"
#include "common/registry_internal.h"
#include "common/spool_internal.h"
#include "platform/platform.h"
#include "support/case_name.h"
#include "support/store_schemas.h"
#include "unit/sqlite_probe.h"

namespace qor::test {
namespace {

namespace fs = std::filesystem;

// One finding a test looks for in a report. Severity and check are compared whole and the path is
// first made absolute by path_of, while fragment only has to occur somewhere in the message, so
// the rest of the wording may change without breaking a case.
struct Expected {
    const char* severity;
    const char* check;
    std::string path;  // relative to the home, "." for the home itself; empty for none
    const char* fragment;
};

// Declared ahead because the two types need each other: the static lists of CliDoctor return
// vectors of this type, and its plant function takes a CliDoctor.
struct PlantedProblem;

class CliDoctor : public CliTest {
public:
    // The homes with one problem planted, by where it lies. Members, so that the cases plant
    // through the helpers here.
    static std::vector<PlantedProblem> home_problems();
    static std::vector<PlantedProblem> registry_problems();
    static std::vector<PlantedProblem> row_problems();
    static std::vector<PlantedProblem> perch_problems();
    static std::vector<PlantedProblem> spool_problems();
    static std::vector<PlantedProblem> settings_problems();

protected:
    // Writes the spool of owl as a process that was killed mid-work would leave it: its row
    // only in the -wal, and the -wal and -shm beside the database. Taken from a live
    // connection's files, so no checkpoint has folded the row into the database.
    void leave_crashed_spool(const std::string& owl, bool keep_shm) const {
        // The source directory stays under root() after the copy, so it is part of the snapshots
        // too. That is harmless because live is closed when this helper returns, before the first
        // snapshot is taken.
        const fs::path source = root() / "crash-source";
        ASSERT_STORE_OK(open_spool(source));
        SqliteProbe live(source / SPOOL_FILE_NAME);
        // Without this, SQLite could fold the -wal into the database at a commit, and the row
        // would no longer be in the -wal alone.
        live.exec("PRAGMA wal_autocheckpoint=0");
        live.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('sender', 'only in the wal', 1767225600)");
        fs::create_directories(perch(owl));
        // The empty suffix is the database itself. The copies must be made while live is still
        // open, since the last connection to close checkpoints the -wal and deletes both side
        // files.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            if (!keep_shm && std::string(suffix) == "-shm") continue;
            fs::copy_file(source / (std::string(SPOOL_FILE_NAME) + suffix),
                          perch(owl) / (std::string(SPOOL_FILE_NAME) + suffix));
        }
        // The marker agrees with the waiting row, so the spool's side files are the oddity here. A
        // case that wants a marker finding as well removes it afterwards.
        write_file(perch(owl) / HAS_MESSAGES_MARKER, "");
    }

    // The finding's path as doctor names it: "." is the home itself.
    std::string path_of(const Expected& expected) const {
        // An empty path needs its own branch: home() / "" would give the home with a slash at its
        // end, not an empty string.
        if (expected.path.empty()) return "";
        return expected.path == "." ? home().string() : (home() / expected.path).string();
    }

    // Expects the JSON report of a doctor run to hold the finding.
    void expect_finding(const QorRun& json_run, const Expected& expected) const {
        // The whole JSON text goes into the failure message, so that a changed wording or path can
        // be read off the test log.
        const std::string path = path_of(expected);
        EXPECT_TRUE(has_finding(json_of(json_run), expected.severity, expected.check, path, expected.fragment))
            << "no " << expected.severity << " " << expected.check << " at " << path << " saying \""
            << expected.fragment << "\" in:\n"
            << json_run.out;
    }

    // Expects the human report to hold the finding on a line of its own.
    void expect_line(const QorRun& human_run, const Expected& expected) const {
        // The ": " closes the path, so that owlery/crash-owl/spool.db does not match a line about
        // owlery/crash-owl/spool.db-wal. A finding without a path leaves the string empty, and
        // find then matches every line.
        const std::string path = expected.path.empty() ? "" : path_of(expected) + ": ";
        // Appended in steps: g++ 12 at -O3 warns falsely (-Wrestrict) about " " + a string.
        std::string check_word = " ";
        // The spaces on both sides make the check match as a word of its own: " spool " is not
        // found in "spool.db".
        check_word += expected.check;
        check_word += ' ';
        std::istringstream lines(human_run.out);
        bool found = false;
        for (std::string line; std::getline(lines, line);) {
            // All four parts must be on the same line, or parts of two different findings could
            // pass for one. Only the severity has a fixed place, at the start; the order of the
            // others is not tested.
            if (line.starts_with(std::string(expected.severity) + " ") && line.find(check_word) != std::string::npos &&
                line.find(path) != std::string::npos && line.find(expected.fragment) != std::string::npos)
                found = true;
        }
        EXPECT_TRUE(found) << "no line for " << expected.severity << " " << expected.check << " in:\n" << human_run.out;
    }
};

// A home with one problem, and what doctor must say of it.
struct PlantedProblem {
    // Names the case in failure output, through PrintTo below.
    const char* what;
    // Plants the problem; what it returns stays alive while doctor runs.
    std::function<std::shared_ptr<void>(const CliDoctor&)> plant;
    // The exit status expected of both the JSON run and the human run. It follows from all
    // findings in the home, not only from those listed in findings.
    int status;
    // The findings that must be there. Others may be there too without failing the case.
    std::vector<Expected> findings;
};

// GoogleTest finds this overload by the argument's type. Without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const PlantedProblem& problem, std::ostream* out) { *out << problem.what; }

// The pid of the test process itself, which is sure to be running while doctor looks at the row.
// It is returned as text because register_agent puts it into the SQL statement as it stands.
std::string alive_pid() { return std::to_string(platform::current_pid()); }

// The fixture that a case plants through.
using Home = const CliDoctor&;

// The home and its owlery.
std::vector<PlantedProblem> CliDoctor::home_problems() {
    // The plants here return nullptr, as nothing has to stay open while doctor runs. The first one
    // does nothing at all: the home does not exist until a case creates it.
    return {
        {"a missing home", [](Home) { return nullptr; }, 1, {{"error", "home", ".", "missing"}}},
        {"a home that is a file",
         [](Home t) {
             write_file(t.home(), "x");
             return nullptr;
         },
         1,
         {{"error", "home", ".", "not a directory"}}},
        {"a home that is a loop of links",
         [](Home t) {
             // The link points to itself, so resolving it can only end in an error. The snapshot
             // can still record it, because exact_snapshot reads the link's target and never
             // follows it.
             fs::create_symlink(t.home(), t.home());
             return nullptr;
         },
         1,
         {{"error", "home", ".", "loop of symbolic links"}}},
        {"a home without an owlery",
         [](Home t) {
             // A lone info finding leaves the exit status at 0, which this case pins down.
             fs::create_directories(t.home());
             return nullptr;
         },
         0,
         {{"info", "owlery", "owlery", "no owlery yet"}}},
    };
}

// The registry file.
std::vector<PlantedProblem> CliDoctor::registry_problems() {
    return {
        {"a registry that is no database",
         [](Home t) {
             fs::create_directories(t.owlery());
             // The size is that of two 4096-byte pages, but the bytes do not begin with SQLite's
             // header, so the file is refused as a database before any page is looked at.
             write_file(t.owlery() / REGISTRY_FILE_NAME, std::string(8192, 'x'));
             return nullptr;
         },
         1,
         {{"error", "registry", "owlery/.registry", "not a SQLite database"}}},
        {"a registry whose pages are damaged",
         [](Home t) {
             // The rows are there to make the file long enough for the damage below, which writes
             // up to byte 12287 and so needs three whole pages. Each row has a port of its own,
             // 1000 to 1199, and a live pid, so the rows themselves give no cause for a warning.
             for (int i = 0; i < 200; ++i)
                 t.register_agent("owl-" + std::to_string(i), "127.0.0.1:" + std::to_string(1000 + i), alive_pid());
             // Page 3 and on hold the rows and the id index; the schema on page 1 stays whole.
             std::string bytes = read_file(t.owlery() / REGISTRY_FILE_NAME);
             // Pages count from 1, so page 3 is bytes 8192 to 12287. The loop starts at 8292 and
             // leaves the page's first 100 bytes, its header among them, as they were. The values
             // vary with i: byte 8292 becomes 58044 mod 256, which is 188.
             for (std::size_t i = 2 * 4096 + 100; i < 3 * 4096; ++i) bytes[i] = static_cast<char>(i * 7);
             write_file(t.owlery() / REGISTRY_FILE_NAME, bytes);
             return nullptr;
         },
         1,
         {{"error", "registry", "owlery/.registry", "quick_check"}}},
        {"a registry whose agents table lacks a column",
         [](Home t) {
             fs::create_directories(t.owlery());
             // The table is made by hand, not through register_agent, whose open_registry and
             // insert expect the full set of columns.
             SqliteProbe registry(t.owlery() / REGISTRY_FILE_NAME);
             registry.exec("CREATE TABLE agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, pid INTEGER NOT NULL)");
             return nullptr;
         },
         1,
         {{"error", "registry", "owlery/.registry", "lacks the column started"}}},
        {"a registry another process holds open, its new row only in the -wal",
         [](Home t) -> std::shared_ptr<void> {
             t.register_agent("render-owl", "127.0.0.1:9", alive_pid());
             // This connection has to outlive the plant. Were it the last one and closed here,
             // SQLite would move the new row into the database and delete the -wal, and the case
             // would be an ordinary registry.
             auto live = std::make_shared<SqliteProbe>(t.owlery() / REGISTRY_FILE_NAME);
             live->exec("PRAGMA wal_autocheckpoint=0");
             // The insert names no columns, so its values must follow the table's order: id,
             // address, pid, started. The finding about gone-owl can only appear if doctor reads
             // the -wal as well as the database.
             live->exec("INSERT INTO agents VALUES ('gone-owl', '127.0.0.1:8', " + std::to_string(dead_pid()) +
                        ", 'now')");
             // Handed to the test body, which holds it until its last comparison is done.
             return live;
         },
         1,
         {{"warning", "agent", "owlery/.registry", "\"gone-owl\": its process"}}},
    };
}

// The rows of the registry.
std::vector<PlantedProblem> CliDoctor::row_problems() {
    return {
        {"the row of an agent whose process is gone",
         [](Home t) {
             // The address is a loopback one that no other row uses, so the dead pid is the only
             // thing wrong with the row.
             t.register_agent("gone-owl", "127.0.0.1:9", std::to_string(dead_pid()));
             return nullptr;
         },
         1,
         {{"warning", "agent", "owlery/.registry", "qor prune removes the row"}}},
        {"a row whose pid is no process id",
         [](Home t) {
             // 4294967296 is 2 to the power of 32. SQLite stores it whole in its 64-bit integer,
             // but cut down to 32 bits it would read as 0, so the value has to be checked at full
             // width.
             t.register_agent("odd-owl", "127.0.0.1:9", "4294967296");
             return nullptr;
         },
         1,
         {{"warning", "agent", "owlery/.registry", "is no process id"}}},
        {"a row whose address is not loopback",
         [](Home t) {
             // The pid is alive, so the warning can come from the address alone.
             t.register_agent("far-owl", "10.1.2.3:41234", alive_pid());
             return nullptr;
         },
         1,
         {{"warning", "agent", "owlery/.registry", "not a loopback address"}}},
        {"two rows that share an address",
         [](Home t) {
             // Both rows are alive and on loopback, so sharing one address is all that is wrong.
             // The finding names both ids in one message, one-owl first.
             t.register_agent("one-owl", "127.0.0.1:41234", alive_pid());
             t.register_agent("two-owl", "127.0.0.1:41234", alive_pid());
             return nullptr;
         },
         1,
         {{"warning", "agent", "owlery/.registry", "\"one-owl\", \"two-owl\" share the address"}}},
    };
}

// Perches and their markers.
std::vector<PlantedProblem> CliDoctor::perch_problems() {
    return {
        {"a marker without a spool",
         [](Home t) {
             // The directory is made directly, since add_spool_row would also create the database
             // that must be absent here.
             fs::create_directories(t.perch("lost-owl"));
             write_file(t.perch("lost-owl") / HAS_MESSAGES_MARKER, "");
             return nullptr;
         },
         1,
         {{"warning", "marker", "owlery/lost-owl/.has-messages", "without a spool.db"}}},
        {"a nested worker's waiting message without a marker",
         [](Home t) {
             // add_spool_row sets the marker after it has written the row, so the marker is taken
             // away again to leave a waiting message that nothing announces.
             t.add_spool_row(t.perch("boss/nested/boss-w2"), "boss", "task", 1767225600);
             fs::remove(t.perch("boss/nested/boss-w2") / HAS_MESSAGES_MARKER);
             return nullptr;
         },
         1,
         {{"warning", "marker", "owlery/boss/nested/boss-w2/.has-messages", "1 message waits"}}},
        {"a worker's spool in a flat perch, where it is never read",
         [](Home t) {
             // The same worker id as in the case before, but directly under the owlery. The
             // fragment expected is the nested place, so the message must say where the perch
             // belongs and not just that it is misplaced.
             t.add_spool_row(t.perch("boss-w2"), "boss", "task", 1767225600);
             return nullptr;
         },
         1,
         {{"warning", "perch", "owlery/boss-w2", "boss/nested/boss-w2"}}},
        {"the spool of an agent that is not registered",
         [](Home t) {
             // The spool and its marker agree and only the registry row is absent, which is worth
             // an info and keeps the exit status at 0.
             t.add_spool_row(t.perch("lone-owl"), "sender", "hello", 1767225600);
             return nullptr;
         },
         0,
         {{"info", "perch", "owlery/lone-owl", "not registered"}}},
    };
}

// Spools and the files SQLite keeps beside them.
std::vector<PlantedProblem> CliDoctor::spool_problems() {
    return {
        {"an old-format spool",
         [](Home t) {
             fs::create_directories(t.perch("old-owl"));
             // The probe creates the database with the old table itself. Going through
             // add_spool_row would not do, as its insert names the delivered column that this
             // format lacks.
             SqliteProbe spool(t.perch("old-owl") / SPOOL_FILE_NAME);
             spool.exec(OLD_MESSAGES_TABLE_SQL);
             spool.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'b', 1767225600)");
             // The mode and the marker keep the status at 0. Under a usual umask the new file
             // would be 0644, and that is a warning, as the case of the world-readable spool
             // shows; so is a waiting message without its marker.
             fs::permissions(t.perch("old-owl") / SPOOL_FILE_NAME, fs::perms(0600));
             write_file(t.perch("old-owl") / HAS_MESSAGES_MARKER, "");
             return nullptr;
         },
         0,
         {{"info", "spool", "owlery/old-owl/spool.db", "without delivered and deferred"}}},
        {"a spool.db that is no database",
         [](Home t) {
             fs::create_directories(t.perch("junk-owl"));
             write_file(t.perch("junk-owl") / SPOOL_FILE_NAME, "this is no database, just text\n");
             return nullptr;
         },
         1,
         {{"error", "spool", "owlery/junk-owl/spool.db", "not a SQLite database"}}},
        {"a world-readable spool",
         [](Home t) {
             t.add_spool_row(t.perch("open-owl"), "sender", "hello", 1767225600);
             // Set explicitly, so that the case does not depend on the umask. The message must
             // show the mode in octal, with its leading zero.
             fs::permissions(t.perch("open-owl") / SPOOL_FILE_NAME, fs::perms(0644));
             return nullptr;
         },
         1,
         {{"warning", "permissions", "owlery/open-owl/spool.db", "mode 0644"}}},
        {"a -wal and -shm left by a process that died, the row only in the -wal",
         [](Home t) {
             t.leave_crashed_spool("crash-owl", true);
             // Removing the marker makes the second finding possible. That finding proves the row
             // was counted, and the row can only be seen through the -wal.
             fs::remove(t.perch("crash-owl") / HAS_MESSAGES_MARKER);
             return nullptr;
         },
         1,
         {{"warning", "leftover", "owlery/crash-owl/spool.db-wal", "ended without closing"},
          // Read through the -wal: the row that is only there is counted.
          {"warning", "marker", "owlery/crash-owl/.has-messages", "1 message waits"}}},
        {"a -wal that holds transactions without its -shm",
         [](Home t) {
             // Reading a -wal needs the -shm index, and making one would change the tree that the
             // test compares, so doctor has to report the spool as not checked. The finding listed
             // is only an info; the status of 1 comes from another finding in the same home.
             t.leave_crashed_spool("crash-owl", false);
             return nullptr;
         },
         1,
         {{"info", "spool", "owlery/crash-owl/spool.db", "not checked: its -wal holds transactions"}}},
    };
}

// The settings file.
std::vector<PlantedProblem> CliDoctor::settings_problems() {
    return {
        {"a settings.json that is no JSON object",
         [](Home t) {
             fs::create_directories(t.home());
             // An array is valid JSON, so the case gets past parsing and fails on the type of the
             // top-level value.
             write_file(t.home() / "settings.json", "[1, 2]");
             return nullptr;
         },
         1,
         {{"error", "settings", "settings.json", "not a JSON object"}}},
        {"a sync member that is no valid record",
         [](Home t) {
             fs::create_directories(t.home());
             // The file is valid JSON with an object at the top, so only the content of the sync
             // member can bring the error.
             write_file(t.home() / "settings.json", "{\"sync\": {\"state\": \"Enabled\"}}");
             return nullptr;
         },
         1,
         {{"error", "settings", "settings.json", "no valid sync record"}}},
    };
}

// Each planted problem in a home of its own.
class CliDoctorOnOneProblem : public CliDoctor, public ::testing::WithParamInterface<PlantedProblem> {};

// Plants the problem, takes a snapshot, runs doctor once for each report form and compares the
// tree after both runs. The case asks for the listed findings and the status, and does not object
// to further findings.
TEST_P(CliDoctorOnOneProblem, NamesThePlantedProblemWithItsSeverityAndChangesNothing) {
    const PlantedProblem& c = GetParam();
    // Held to the end of the test. For the registry that is held open this is the connection that
    // keeps the -wal in being, so letting go of it earlier would itself change the tree.
    const std::shared_ptr<void> kept = c.plant(*this);
    // Taken after planting and over root() instead of home(): in one case the home does not exist,
    // which exact_snapshot would report as a failure, and this way a home that doctor created
    // would show up as well.
    const TreeSnapshot before = exact_snapshot(root());
    const QorRun json_run = qor({"doctor", "--json"});
    const QorRun human_run = qor({"doctor"});
    EXPECT_EQ(json_run.status, c.status) << human_run.out << json_run.err;
    EXPECT_EQ(human_run.status, c.status);
    // Findings belong to the report on standard output, even errors, so standard error stays empty
    // whatever the status.
    EXPECT_EQ(json_run.err, "");
    for (const Expected& expected : c.findings) {
        expect_finding(json_run, expected);
        expect_line(human_run, expected);
    }
    // Every finding has a stable code; every error and warning says what to do, in both forms.
    const nlohmann::ordered_json report = json_of(json_run);
    for (const auto& finding : report["findings"]) {
        const std::string code = finding["code"].get<std::string>();
        EXPECT_FALSE(code.empty()) << finding;
        // Only lower-case letters and underscores may appear, so a digit, a hyphen or a capital
        // fails the case.
        EXPECT_EQ(code.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos) << finding;
        // An info finding may come without a hint, so the checks below are for errors and warnings
        // only.
        if (finding["severity"] == "info") continue;
        // Asserted, not expected, because get<std::string>() below throws on a hint that is null.
        ASSERT_TRUE(finding["hint"].is_string()) << finding;
        // The search includes the indent of eight spaces and the line's end, so the human report
        // must print the hint whole, on one line, and in the same words as the JSON.
        EXPECT_NE(human_run.out.find("        hint: " + finding["hint"].get<std::string>() + "\n"), std::string::npos)
            << finding << "\n" << human_run.out;
    }
    expect_tree_unchanged(before);
}

INSTANTIATE_TEST_SUITE_P(Home, CliDoctorOnOneProblem, ::testing::ValuesIn(CliDoctor::home_problems()), NamedByWhat());
INSTANTIATE_TEST_SUITE_P(Registry, CliDoctorOnOneProblem, ::testing::ValuesIn(CliDoctor::registry_problems()),
                         NamedByWhat());
INSTANTIATE_TEST_SUITE_P(Row, CliDoctorOnOneProblem, ::testing::ValuesIn(CliDoctor::row_problems()), NamedByWhat());
INSTANTIATE_TEST_SUITE_P(Perch, CliDoctorOnOneProblem, ::testing::ValuesIn(CliDoctor::perch_problems()), NamedByWhat());
INSTANTIATE_TEST_SUITE_P(Spool, CliDoctorOnOneProblem, ::testing::ValuesIn(CliDoctor::spool_problems()), NamedByWhat());
INSTANTIATE_TEST_SUITE_P(Settings, CliDoctorOnOneProblem, ::testing::ValuesIn(CliDoctor::settings_problems()),
                         NamedByWhat());

// The counterpart of the planted cases: every part is present and agrees with the others, so that
// a check which warns too eagerly fails here.
TEST_F(CliDoctor, FindsNothingWrongInAHealthyHome) {
    register_agent("render-owl", "127.0.0.1:41234", std::to_string(platform::current_pid()));
    add_spool_row(owlery() / "render-owl", "sender", "hello", 1767225600);
    // The last argument marks the message as delivered.
    add_spool_row(owlery() / "render-owl" / "nested" / "render-owl-w3", "render-owl", "task", 1767225600, 1);
    // Delivered, and so no message waits: the marker has gone with it.
    fs::remove(owlery() / "render-owl" / "nested" / "render-owl-w3" / HAS_MESSAGES_MARKER);
    // The worker is registered because an unregistered perch brings an info, and the test allows
    // just one finding. Its port differs from render-owl's, since a shared address is a warning.
    register_agent("render-owl-w3", "127.0.0.1:41235", std::to_string(platform::current_pid()));
    // Members of other features stay as they are and are no problem.
    write_file(home() / "settings.json",
               "{\"theme\": {\"dark\": true}, \"sync\": {\"state\": \"declined\"}, \"z\": 1}");
    // Fixes the mode, so that the outcome does not depend on the umask the test runs under.
    fs::permissions(home() / "settings.json", fs::perms(0600));
    const TreeSnapshot before = exact_snapshot(root());

    const QorRun run = qor({"doctor", "--json"});
    EXPECT_EQ(run.status, 0) << run.out;
    const auto json = json_of(run);
    EXPECT_EQ(json["home"], home().string());
    // Asserted, so that taking the first finding below cannot go out of range. The one finding
    // allowed is the note on the SQLite library, which has no path.
    ASSERT_EQ(json["findings"].size(), 1u) << run.out;
    const auto& sqlite = json["findings"][0];
    EXPECT_EQ(sqlite["severity"], "info");
    EXPECT_EQ(sqlite["check"], "sqlite");
    EXPECT_EQ(sqlite["path"], "");
    // The version is compared with the report's own field and not with a constant, so the test
    // holds for whichever SQLite is linked.
    EXPECT_NE(sqlite["message"].get<std::string>().find(json["sqlite_version"].get<std::string>()), std::string::npos);

    const QorRun human = qor({"doctor"});
    EXPECT_EQ(human.status, 0);
    // The counts must agree with the JSON report: the one info there is the one counted here.
    EXPECT_NE(human.out.find("0 errors, 0 warnings, 1 info in " + home().string() + "\n"), std::string::npos)
        << human.out;
    EXPECT_EQ(exact_snapshot(root()), before);
}

// Run as the user nobody, on a home made for it, because root reads every file.
class CliDoctorAsNobody : public CliDoctor {};

TEST_F(CliDoctorAsNobody, ReportsWhatThisUserCannotReadAsErrors) {
    // Changing owners and switching user both need root, so without it the test is skipped instead
    // of failing.
    if (::geteuid() != 0 || !fs::exists(SETPRIV)) GTEST_SKIP() << "needs root and setpriv to run qor as another user";
    // nobody must be able to reach the home through the test's own private directory.
    fs::permissions(root(), fs::perms(0755));
    struct Case {
        const char* what;
        // Takes no fixture, unlike PlantedProblem's, since these lambdas are written inside the
        // test and reach it through their capture.
        std::function<void()> plant;  // on a home that nobody owns
        Expected finding;
    };
    const Case cases[] = {
        {"a spool.db of another user's, private to it",
         [&] {
             const fs::path spool = owlery() / "render-owl" / SPOOL_FILE_NAME;
             // Only the file goes back to root while its directory stays with nobody, so doctor
             // can find the spool but not open it.
             ASSERT_EQ(::chown(spool.c_str(), 0, 0), 0);
         },
         {"error", "permissions", "owlery/render-owl/spool.db", "cannot read it"}},
        {"a home of another user's that nobody may list",
         [&] {
             ASSERT_EQ(::chown(home().c_str(), 0, 0), 0);
             // With 0711 other users may pass through the directory but not list it. Doctor must
             // report that, and not take the home for an empty one.
             fs::permissions(home(), fs::perms(0711));
         },
         {"error", "home", ".", "cannot be listed"}},
        {"a nested directory that nobody may list but not search, so its perches cannot be looked at",
         [&] {
             const fs::path nested = owlery() / "render-owl" / "nested";
             add_spool_row(nested / "render-owl-w1", "render-owl", "task", 1767225600);
             // add_spool_row runs as root after the home was handed over, so the directories it
             // has just made must be handed over as well.
             give_to_nobody(nested);
             // Read without search permission lets nobody learn the name render-owl-w1 but not
             // look at what it stands for, so the finding can name the perch it could not examine.
             fs::permissions(nested, fs::perms(0444));
         },
         {"error", "perch", "owlery/render-owl/nested/render-owl-w1", "cannot be looked at"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one fixture, and owners and modes left by the case before would carry
        // over, so each starts from a new home.
        fs::remove_all(home());
        add_spool_row(owlery() / "render-owl", "sender", "hello", 1767225600);
        // Must come before the plant, which then takes single entries away from nobody again; the
        // other way round this call would undo the plant.
        give_to_nobody(home());
        c.plant();
        const TreeSnapshot before = exact_snapshot(root());
        const QorRun run = as_nobody({"doctor", "--json"});
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        expect_finding(run, c.finding);
        // The snapshot is taken as root, which can read the entries that nobody cannot, so the
        // comparison covers the planted one too.
        EXPECT_EQ(exact_snapshot(root()), before);
    }
}

}  // namespace
}  // namespace qor::test
