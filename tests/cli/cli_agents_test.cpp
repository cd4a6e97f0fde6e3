// qor agents, prune and send against a registry as agents write it: a live loopback listener,
// an agent whose process has ended, a non-loopback address, a host name, and pids that are
// no process ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/background_run.h"
#include "cli/cli_fixture.h"
#include "platform/platform.h"
#include "support/loopback_peer.h"
#include "unit/sqlite_probe.h"

namespace qor::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The cells of a table line, split where two or more spaces separate them.
std::vector<std::string> cells(const std::string& line) {
    // Splits at runs of two or more spaces and keeps single ones: "named-owl  localhost:4000  abc"
    // gives three cells, while "not a pid" stays one. An empty cell would vanish into the gap
    // around it, so callers rely on every column having text.
    std::vector<std::string> found;
    std::size_t start = 0;
    while (start < line.size()) {
        std::size_t end = line.find("  ", start);
        if (end == std::string::npos) end = line.size();
        found.push_back(line.substr(start, end - start));
        // Skips the whole run, however wide the padding. When only spaces are left the line is
        // done, and no empty cell is added for them.
        start = line.find_first_not_of(' ', end);
        if (start == std::string::npos) break;
    }
    return found;
}

// The newline that ends the text adds no empty line, so the count is that of the lines printed.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) found.push_back(line);
    return found;
}

// Fills the registry with five rows, one for each way a row can look to the router. Of these only
// dead-owl has a process that has ended and a loopback address where nothing answers, which makes
// it the one row prune may take. Tests add rows of their own to these, so their expected lists
// start from the five.
class CliAgents : public CliTest {
protected:
    void SetUp() override {
        // Both sockets are members and stay open for the whole test. Their ports remain taken, so
        // no other program can start answering at the address of closed_ in the meantime.
        auto live = LoopbackSocket::bind(LoopbackFamily::V4, true);
        auto closed = LoopbackSocket::bind(LoopbackFamily::V4, false);
        ASSERT_TRUE(live && closed);
        listener_.emplace(std::move(*live));
        closed_.emplace(std::move(*closed));
        own_pid_ = platform::current_pid();
        gone_pid_ = dead_pid();
        // The test's own pid is certain to be alive for as long as the test runs.
        register_agent("live-owl", listener_->address_text(), std::to_string(own_pid_));
        register_agent("dead-owl", closed_->address_text(), std::to_string(gone_pid_));
        // TEST-NET-1: no connection is ever made to it; the router refuses non-loopback rows.
        register_agent("far-owl", "192.0.2.7:4000", std::to_string(own_pid_));
        // The pid is given as SQL, so the inner quotes store the text abc in the pid column.
        register_agent("named-owl", "localhost:4000", "'abc'");
        // 2^32, one more than the largest 32-bit pid: an integer in the registry, yet no process
        // id.
        register_agent("wide-owl", "[::1]:4000", "4294967296");
    }

    std::optional<LoopbackSocket> listener_;
    std::optional<LoopbackSocket> closed_;
    std::uint32_t own_pid_ = 0;
    std::uint32_t gone_pid_ = 0;
};

// Compares the whole JSON array, so an added, missing or reordered member fails here, and then
// checks the text and the alignment of the table.
TEST_F(CliAgents, ListsEveryRowWithLivenessAndLoopbackAsTheRouterSeesThem) {
    const QorRun run = qor({"agents", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Fills in what is the same for all five rows. Json parameters let a caller pass null: a
    // stored value that is no pid has a null pid and a null alive, and appears in pid_stored
    // instead.
    const auto row = [](const std::string& id, const std::string& address, Json pid, Json pid_stored, Json alive,
                        bool loopback) {
        return Json{{"id", id},
                    {"address", address},
                    {"pid", std::move(pid)},
                    {"started", "2026-01-31T09:15:00Z"},
                    {"alive", std::move(alive)},
                    {"loopback", loopback},
                    {"shared_address", false},
                    {"answered", nullptr},
                    {"id_stored", nullptr},
                    {"address_stored", nullptr},
                    {"pid_stored", std::move(pid_stored)},
                    {"started_stored", nullptr}};
    };
    // Rows come in order of id, not of registration. far-owl counts as alive because liveness
    // looks at the pid alone, and wide-owl as loopback because its address is sound even though
    // its pid is not.
    const Json expected = Json::array({
        row("dead-owl", closed_->address_text(), gone_pid_, nullptr, false, true),
        row("far-owl", "192.0.2.7:4000", own_pid_, nullptr, true, false),
        row("live-owl", listener_->address_text(), own_pid_, nullptr, true, true),
        row("named-owl", "localhost:4000", nullptr, "'abc'", nullptr, false),
        row("wide-owl", "[::1]:4000", nullptr, "4294967296", nullptr, true),
    });
    EXPECT_EQ(json_of(run), expected);

    const QorRun human = qor({"agents"});
    ASSERT_EQ(human.status, 0) << human.err;
    const std::vector<std::string> table = lines(human.out);
    // The header and the five rows.
    ASSERT_EQ(table.size(), 6u) << human.out;
    EXPECT_EQ(cells(table[0]),
              (std::vector<std::string>{"ID", "ADDRESS", "PID", "STARTED", "ALIVE", "LOOPBACK", "SHARED"}));
    EXPECT_EQ(cells(table[1]), (std::vector<std::string>{"dead-owl", closed_->address_text(), std::to_string(gone_pid_),
                                                         "2026-01-31T09:15:00Z", "no", "yes", "no"}));
    // The table shows the stored text without the SQL quotes that pid_stored has in the JSON form.
    EXPECT_EQ(cells(table[4]), (std::vector<std::string>{"named-owl", "localhost:4000", "abc", "2026-01-31T09:15:00Z",
                                                         "not a pid", "no", "no"}));
    // Fixed widths: a left-aligned cell starts where its header starts, the right-aligned pid
    // ends where its header ends.
    for (const std::string& line : table) {
        SCOPED_TRACE(line);
        for (const char* header : {"ADDRESS", "STARTED", "ALIVE", "LOOPBACK", "SHARED"}) {
            const std::size_t at = table[0].find(header);
            ASSERT_GT(line.size(), at);
            // Takes the two characters before the column and the first one in it. The first
            // non-space must be at index 2: a cell that began early or late would put it
            // elsewhere.
            EXPECT_EQ(line.substr(at - 2, 3).find_first_not_of(' '), 2u) << header;
        }
        // The column just past the header's last letter. The two characters around that border
        // must be a non-space and then a space, so a pid of any length ends exactly under the D.
        const std::size_t pid_end = table[0].find("PID") + 3;
        EXPECT_EQ(line.substr(pid_end - 1, 3).find_first_of(' '), 1u);
    }
}

// Whatever a row holds, each member keeps one JSON type: the stored value that does not fit
// is shown beside it as an SQL literal.
TEST_F(CliAgents, EveryJsonMemberHasOneTypeWhateverTheRowsHold) {
    const std::string long_id(40, 'x');
    struct Odd {
        // SQL expressions, not values: they are pasted into the INSERT as they stand, which is the
        // way to store blobs, reals and bytes that are not UTF-8.
        std::string id_sql, address_sql, pid_sql;
    };
    const std::vector<Odd> odd = {
        {"x'626c6f622d6f776c'", "'127.0.0.1:1'", "7"},  // a blob id
        {"'blob-address-owl'", "x'00ff'", "7"},
        {"'real-pid-owl'", "'127.0.0.1:1'", "4242.5"},
        {"'negative-pid-owl'", "'127.0.0.1:1'", "-1"},
        {"CAST(x'6f776cff' AS TEXT)", "'127.0.0.1:1'", "7"},  // an id that is not UTF-8
        {sql_text(long_id), "'127.0.0.1:1'", "7"},
    };
    {
        SqliteProbe registry(owlery() / ".registry");
        for (const Odd& row : odd)
            registry.exec("INSERT INTO agents (id, address, pid, started) VALUES (" + row.id_sql + ", " +
                          row.address_sql + ", " + row.pid_sql + ", 'then')");
    }
    const QorRun run = qor({"agents", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Json rows = json_of(run);
    // The five rows of the fixture and the odd ones added here.
    ASSERT_EQ(rows.size(), 5u + odd.size());
    std::map<std::string, Json> by_stored_or_id;
    for (const Json& row : rows) {
        SCOPED_TRACE(row.dump());
        ASSERT_EQ(row.size(), 12u);
        for (const char* text : {"id", "address", "started"}) {
            EXPECT_TRUE(row[text].is_string() || row[text].is_null()) << text;
            const Json& stored = row[std::string(text) + "_stored"];
            EXPECT_TRUE(stored.is_string() || stored.is_null()) << text;
            // Comparing two booleans for inequality demands that exactly one of the pair is null:
            // never both, and never the value shown twice.
            EXPECT_NE(row[text].is_null(), stored.is_null()) << "exactly one of the two shows the value";
        }
        EXPECT_TRUE(row["pid"].is_number_integer() || row["pid"].is_null());
        EXPECT_NE(row["pid"].is_null(), row["pid_stored"].is_null());
        EXPECT_TRUE(row["alive"].is_boolean() || row["alive"].is_null());
        EXPECT_EQ(row["alive"].is_null(), row["pid"].is_null()) << "alive is known exactly for a pid";
        EXPECT_TRUE(row["loopback"].is_boolean());
        EXPECT_TRUE(row["shared_address"].is_boolean());
        EXPECT_TRUE(row["answered"].is_null()) << "nothing is probed without --probe";
        // A row whose id cannot be shown as text is filed under its SQL literal, so the checks
        // below can still find it.
        by_stored_or_id[row["id"].is_string() ? row["id"].get<std::string>() : row["id_stored"].get<std::string>()] =
            row;
    }
    EXPECT_EQ(by_stored_or_id["x'626c6f622d6f776c'"]["id"], nullptr);
    EXPECT_EQ(by_stored_or_id["blob-address-owl"]["address_stored"], "x'00ff'");
    // An address that is not text cannot be parsed, and loopback is then false and not null.
    EXPECT_EQ(by_stored_or_id["blob-address-owl"]["loopback"], false);
    EXPECT_EQ(by_stored_or_id["real-pid-owl"]["pid_stored"], "4242.5");
    EXPECT_EQ(by_stored_or_id["negative-pid-owl"]["pid_stored"], "-1");
    // Only the id of this row is odd; its pid is still read as an ordinary number.
    EXPECT_EQ(by_stored_or_id["CAST(x'6f776cff' AS TEXT)"]["pid"], 7);
    EXPECT_EQ(by_stored_or_id[long_id]["id"], long_id) << "JSON is never cut";

    // The human form cuts a long id to its column and marks the cut.
    const QorRun human = qor({"agents"});
    ASSERT_EQ(human.status, 0) << human.err;
    // The three bytes are the UTF-8 form of one ellipsis character, so 23 letters and the mark
    // fill 24 columns in place of the id's 40.
    const std::string cut = std::string(23, 'x') + "\xE2\x80\xA6";
    EXPECT_NE(human.out.find("\n" + cut + "  "), std::string::npos) << human.out;
    EXPECT_EQ(human.out.find(long_id), std::string::npos);
}

// Two rows whose addresses name one socket: a live send to either reaches whichever agent
// listens there. Found by the parsed address, not by the text.
TEST_F(CliAgents, MarksEveryRowThatSharesItsLiveAddressInBothForms) {
    // The twins take the port of closed_ but on the IPv6 loopback. They share an address with each
    // other through two spellings of ::1, while copy-owl and dead-owl share the IPv4 one.
    const std::string port = std::to_string(closed_->port());
    register_agent("twin-a-owl", "[::1]:" + port, "7");
    register_agent("twin-b-owl", "[0:0:0:0:0:0:0:1]:" + port, "7");
    register_agent("copy-owl", closed_->address_text(), "7");  // the same text as dead-owl's
    register_agent("far-twin-owl", "192.0.2.7:4000", "7");     // shares with far-owl, but no send goes there

    const QorRun run = qor({"agents", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::map<std::string, bool> shared;
    for (const Json& row : json_of(run)) shared[row["id"].get<std::string>()] = row["shared_address"].get<bool>();
    EXPECT_EQ(shared, (std::map<std::string, bool>{{"copy-owl", true},
                                                   {"dead-owl", true},
                                                   {"far-owl", false},
                                                   {"far-twin-owl", false},
                                                   {"live-owl", false},
                                                   {"named-owl", false},
                                                   {"twin-a-owl", true},
                                                   {"twin-b-owl", true},
                                                   {"wide-owl", false}}));

    const QorRun human = qor({"agents"});
    ASSERT_EQ(human.status, 0) << human.err;
    for (const std::string& line : lines(human.out)) {
        const std::vector<std::string> row = cells(line);
        // Also makes sure that row[6] exists before it is read as the SHARED column.
        ASSERT_EQ(row.size(), 7u) << line;
        if (row[0] == "ID") continue;
        EXPECT_EQ(row[6], shared.at(row[0]) ? "yes" : "no") << line;
    }
}

// Checks the JSON form, then the plain one on two fresh rows, then a run with nothing left to do.
// named-owl and wide-owl stay throughout: without a valid pid no process can be said to have
// ended.
TEST_F(CliAgents, PruneRemovesOnlyTheRowsOfEndedProcessesAndNamesThem) {
    const QorRun run = qor({"prune", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(json_of(run), Json::array({"dead-owl"}));
    EXPECT_EQ(registered_ids(), (std::vector<std::string>{"far-owl", "live-owl", "named-owl", "wide-owl"}));

    register_agent("late-owl", closed_->address_text(), std::to_string(dead_pid()));
    register_agent("later-owl", closed_->address_text(), std::to_string(dead_pid()));
    const QorRun human = qor({"prune"});
    EXPECT_EQ(human.out, "removed late-owl\nremoved later-owl\n");
    const QorRun again = qor({"prune"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "no rows of ended processes\n");
    EXPECT_FALSE(std::filesystem::exists(owlery() / "late-owl")) << "prune touches only the registry";
}

// prune keeps the ids of the rows it removes packed, each as what it shares with the one
// before and the rest: ids that share starts of every length, and ones longer than the 127
// bytes a length of one byte can say, come back whole and in order.
TEST_F(CliAgents, PruneNamesIdsThatShareTheirStartsWhole) {
    // Nine characters and 300 more, 309 in all. In sorted order late-owl-20 shares ten characters
    // with the id before it, long_id shares nine and adds 300, long_id with the y shares 309 and
    // adds one, and later shares only "late".
    const std::string long_id = "late-owl-" + std::string(300, 'x');
    const std::vector<std::string> ids = {"late-owl", "late-owl-2", "late-owl-20", long_id, long_id + "y", "later"};
    for (const std::string& id : ids) register_agent(id, closed_->address_text(), std::to_string(dead_pid()));
    // The dry run comes first and leaves the rows in place, so the real one below has the same ids
    // to name.
    const QorRun json = qor({"prune", "--dry-run", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    // dead-owl comes from the fixture and sorts before the others; ids is already written in
    // sorted order.
    Json expected = Json::array({"dead-owl"});
    for (const std::string& id : ids) expected.push_back(id);
    EXPECT_EQ(json_of(json), expected);
    const QorRun human = qor({"prune"});
    ASSERT_EQ(human.status, 0) << human.err;
    std::string expected_lines = "removed dead-owl\n";
    for (const std::string& id : ids) expected_lines += "removed " + id + "\n";
    EXPECT_EQ(human.out, expected_lines);
    EXPECT_EQ(registered_ids(), (std::vector<std::string>{"far-owl", "live-owl", "named-owl", "wide-owl"}));
}

// The snapshot covers the whole root and is compared after both forms, so neither may touch a
// file, in the registry or beside it.
TEST_F(CliAgents, PruneDryRunNamesTheRowsAndChangesNothing) {
    register_agent("late-owl", closed_->address_text(), std::to_string(dead_pid()));
    const TreeSnapshot before = snapshot(root());
    const QorRun human = qor({"prune", "--dry-run"});
    ASSERT_EQ(human.status, 0) << human.err;
    EXPECT_EQ(human.out, "would remove dead-owl\nwould remove late-owl\n");
    const QorRun json = qor({"prune", "--dry-run", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json_of(json), Json::array({"dead-owl", "late-owl"}));
    EXPECT_EQ(snapshot(root()), before) << "byte for byte";
}

// The router removes a row only when its connection failed and the pid is gone, and never
// connects to an address that is no live one; prune keeps to the same rule, and says which
// rows of ended processes it leaves and why, in both forms and in a dry run alike.
TEST_F(CliAgents, PruneRemovesARowOfAnEndedProcessOnlyWhenNothingAnswersAtItsLiveAddress) {
    // One pid serves every case, so the rows differ only in their address and the reason for
    // keeping a row can lie nowhere else.
    const std::string pid = std::to_string(dead_pid());
    const std::string answering = listener_->address_text();
    struct Case {
        std::string id;
        std::string address_sql;
        std::string kept_because;  // empty: the row goes
    };
    const Case cases[] = {
        {"answering-owl", sql_text(answering), "something answers at " + answering},
        {"blob-gone-owl", "x'00ff'", "its address is not text, so no send ever connects to it"},
        {"far-gone-owl", "'192.0.2.7:4000'",
         "its address 192.0.2.7:4000 is not a loopback address, so no send ever connects to it"},
        {"named-gone-owl", "'localhost:4000'",
         "its address \"localhost:4000\" is not an IP address and port, so no send ever connects to it"},
        {"refused-owl", sql_text(closed_->address_text()), ""},
    };
    // These four stay without a note: far-owl and live-owl have a living process, and the other
    // two have no pid that could be looked up.
    std::vector<std::string> kept_ids = {"far-owl", "live-owl", "named-owl", "wide-owl"};
    std::string would_keep, kept;
    for (const Case& c : cases) {
        register_agent_sql(c.id, c.address_sql, pid);
        if (c.kept_because.empty()) continue;
        kept_ids.push_back(c.id);
        // The notes are compared as one string, so the cases must be listed in order of id, the
        // order in which prune reports them.
        const std::string why = c.id + ": its process " + pid + " is gone, but " + c.kept_because + "\n";
        would_keep += "qor: note: would keep " + why;
        kept += "qor: note: kept " + why;
    }
    std::sort(kept_ids.begin(), kept_ids.end());

    const TreeSnapshot before = snapshot(root());
    const QorRun dry_run = qor({"prune", "--dry-run"});
    ASSERT_EQ(dry_run.status, 0) << dry_run.err;
    EXPECT_EQ(dry_run.out, "would remove dead-owl\nwould remove refused-owl\n");
    EXPECT_EQ(dry_run.err, would_keep);
    const QorRun dry_json = qor({"prune", "--dry-run", "--json"});
    // Notes go to standard error in the JSON form too, so standard output remains a single array
    // that a program can parse.
    EXPECT_EQ(json_of(dry_json), Json::array({"dead-owl", "refused-owl"}));
    EXPECT_EQ(dry_json.err, would_keep);
    EXPECT_EQ(snapshot(root()), before);

    const QorRun pruned = qor({"prune"});
    ASSERT_EQ(pruned.status, 0) << pruned.err;
    EXPECT_EQ(pruned.out, "removed dead-owl\nremoved refused-owl\n");
    EXPECT_EQ(pruned.err, kept);
    EXPECT_EQ(registered_ids(), kept_ids);

    // What stays is no all-clear: rows of ended processes are there, and none is to go.
    const QorRun again = qor({"prune"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "no rows to remove\n");
    EXPECT_EQ(again.err, kept);
    const QorRun again_json = qor({"prune", "--json"});
    EXPECT_EQ(json_of(again_json), Json::array());
    EXPECT_EQ(again_json.err, kept);
    EXPECT_EQ(registered_ids(), kept_ids);
}

// prune takes the registry's write lock for its one transaction, waiting for it as every
// store statement does.
TEST_F(CliAgents, PruneWaitsForAWriterThatHoldsTheRegistry) {
    SqliteProbe writer(owlery() / ".registry");
    // Takes the write lock at once instead of at the first write, so the registry is held before
    // prune starts.
    writer.exec("BEGIN IMMEDIATE");
    BackgroundRun prune(QOR_CLI_PATH, {"prune"}, environment());
    ASSERT_TRUE(prune.started());
    // Gives prune time to run into the lock. A child that starts more slowly finds the lock
    // released and passes as well, so the delay cannot make the test fail.
    std::this_thread::sleep_for(500ms);
    writer.exec("COMMIT");
    const QorRun run = prune.wait(20s);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "removed dead-owl\n");
}

// Built on CliTest and not CliAgents: the registry holds only the row the test adds.
class CliPruneSlow : public CliTest {};

TEST_F(CliPruneSlow, FailsWithoutRemovingAnythingWhenTheRegistryStaysLocked) {
    register_agent("dead-owl", "127.0.0.1:1", std::to_string(dead_pid()));
    SqliteProbe writer(owlery() / ".registry");
    // Held across the whole run, so prune has to give up; the test thread is blocked in qor() and
    // cannot release it sooner.
    writer.exec("BEGIN IMMEDIATE");
    const auto start = std::chrono::steady_clock::now();
    const QorRun run = qor({"prune"});
    const auto took = std::chrono::steady_clock::now() - start;
    // Ends the lock before the registry is read again below.
    writer.exec("COMMIT");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "") << "no all-clear when it could not look";
    EXPECT_NE(run.err.find("database is locked"), std::string::npos) << run.err;
    EXPECT_GE(took, 4500ms) << "it waited through the busy timeout first";
    EXPECT_EQ(registered_ids(), (std::vector<std::string>{"dead-owl"}));
}

TEST_F(CliAgents, SendDeliversLiveWithTheExactFrameAndSpoolsNothing) {
    // Read from standard input: several lines, non-ASCII and a line that looks like a header.
    const std::string body = "first line\n__REPLY_TO__:someone-else\nd\xC3\xA9j\xC3\xA0 vu\n";
    // The socket moves into the reader, which must be waiting while qor runs because qor() returns
    // only once the command has ended. The time limit keeps a send that never connects from
    // hanging the test.
    auto reader = std::async(std::launch::async, accept_and_read, std::move(*listener_), 20s);
    // After the move the optional still holds an emptied socket; the reset drops it, so no later
    // code takes it for a listener.
    listener_.reset();
    const QorRun run = qor({"send", "live-owl", "--from", "operator", "-"}, body);
    const Received received = reader.get();

    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "live (sent to live-owl over its connection)\n");
    // The header line, the body unchanged and one closing newline: 22 + 47 + 1 = 70 bytes, counted
    // in UTF-8 and not in characters. The line in the body that looks like a header must arrive as
    // plain text.
    const std::string text = "__REPLY_TO__:operator\n" + body + "\n";
    EXPECT_TRUE(received.ended) << "qor closes the connection after the frame";
    EXPECT_EQ(received.bytes, length_prefix(text.size()) + text);
    // A live delivery leaves no trace on disk, not even an empty directory for the agent.
    EXPECT_FALSE(std::filesystem::exists(owlery() / "live-owl"));
}

TEST_F(CliAgents, SendReportsTheRouteAsJson) {
    // Kept as text first, since the socket is about to be given away and the JSON names this
    // address.
    const std::string listener_address = listener_->address_text();
    auto reader = std::async(std::launch::async, accept_and_read, std::move(*listener_), 20s);
    listener_.reset();
    const QorRun live = qor({"send", "live-owl", "hi", "--json"});
    const Received received = reader.get();
    EXPECT_EQ(json_of(live), (Json{{"route", "live"},
                                   {"reason", "live"},
                                   {"detail", listener_address},
                                   {"row_removed", false},
                                   {"id", nullptr},
                                   {"receipt", "not_expected"},
                                   {"possible_duplicate", false}}));
    // No sender: the frame carries the body alone.
    EXPECT_EQ(received.bytes, length_prefix(3) + "hi\n");

    // The body comes last here, after the options, and first in the call above: both orders are
    // accepted. The id is 1 because this is the first row of a new spool.
    const QorRun spooled = qor({"send", "far-owl", "--json", "--from", "operator", "hello far"});
    EXPECT_EQ(json_of(spooled), (Json{{"route", "spooled"},
                                      {"reason", "not_loopback"},
                                      {"detail", "192.0.2.7:4000"},
                                      {"row_removed", false},
                                      {"id", 1},
                                      {"receipt", "not_expected"},
                                      {"possible_duplicate", false}}));
    // Reads the message back through qor, to show that the reported route matches what was stored.
    const QorRun listed = qor({"spool", "list", "far-owl", "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const Json rows = json_of(listed);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["from_id"], "operator");
    EXPECT_EQ(rows[0]["body"], "hello far");
}

// The process is gone and nothing answers at its address, so the send both stores the message and
// clears the row that led nowhere. The other four rows must survive it.
TEST_F(CliAgents, SendToAnAgentWhoseProcessEndedSpoolsAndRemovesItsRow) {
    const QorRun run = qor({"send", "dead-owl", "--from", "operator", "are you there?"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Compares only the first word, the route; the explanation after it is left open.
    EXPECT_EQ(run.out.substr(0, run.out.find(' ')), "spooled");
    EXPECT_EQ(registered_ids(), (std::vector<std::string>{"far-owl", "live-owl", "named-owl", "wide-owl"}));
    EXPECT_TRUE(std::filesystem::exists(owlery() / "dead-owl" / "spool.db"));
    EXPECT_TRUE(std::filesystem::exists(owlery() / "dead-owl" / ".has-messages"));
}

TEST_F(CliAgents, FailsOnARegistryThatIsNotADatabaseAndLeavesIt) {
    // Replaces the registry the fixture made. Both commands must report the error, and neither may
    // repair, empty or recreate the file.
    write_file(owlery() / ".registry", "not a database, just text");
    for (const char* command : {"agents", "prune"}) {
        SCOPED_TRACE(command);
        const QorRun run = qor({command});
        EXPECT_EQ(run.status, 1);
        // A search from the end that may only match at position 0: the message has to begin with
        // the prefix.
        EXPECT_EQ(run.err.rfind("qor: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find("file is not a database"), std::string::npos) << run.err;
        EXPECT_EQ(read_file(owlery() / ".registry"), "not a database, just text");
    }
}

// --probe connects to every live address at once and closes without a byte. Twelve of the
// listeners never answer (their queue is full): one after the other, their 500 ms each would
// take 6 s alone. (Making the full listeners takes most of this test's time.)
class CliAgentsProbeSlow : public CliTest {};

TEST_F(CliAgentsProbeSlow, TriesEveryLiveAddressAtOnceAndSendsNothing) {
    std::vector<LoopbackSocket> answering;
    std::vector<FullListener> silent;
    for (int i = 0; i < 12; ++i) {
        auto listener = LoopbackSocket::bind(LoopbackFamily::V4, true);
        auto full = FullListener::make();
        // The machine may not allow this many sockets or a full queue, which says nothing about
        // qor, so the test is skipped and not failed.
        if (!listener || !full) GTEST_SKIP() << "cannot set up the loopback listeners";
        answering.push_back(std::move(*listener));
        silent.push_back(std::move(*full));
    }
    auto closed = LoopbackSocket::bind(LoopbackFamily::V4, false);
    ASSERT_TRUE(closed);
    std::map<std::string, Json> expected;  // id -> answered
    for (std::size_t i = 0; i < answering.size(); ++i) {
        // Counting from 10 keeps every number at two digits, answer-10-owl to answer-21-owl.
        const std::string id = "answer-" + std::to_string(10 + i) + "-owl";
        register_agent(id, answering[i].address_text(), "7");
        expected[id] = true;
    }
    // Shares the listener of answer-10-owl, so both rows must report an answer and both are marked
    // as shared.
    register_agent("answer-twin-owl", answering[0].address_text(), "7");
    expected["answer-twin-owl"] = true;
    for (std::size_t i = 0; i < silent.size(); ++i) {
        const std::string id = "silent-" + std::to_string(10 + i) + "-owl";
        register_agent(id, silent[i].address_text(), "7");
        expected[id] = false;
    }
    register_agent("closed-owl", closed->address_text(), "7");
    expected["closed-owl"] = false;
    register_agent("far-owl", "192.0.2.7:4000", "7");
    // Null, not false: an address that is not a live one is never tried, so there is no result to
    // give.
    expected["far-owl"] = nullptr;
    register_agent("named-owl", "localhost:4000", "7");
    expected["named-owl"] = nullptr;

    const auto start = std::chrono::steady_clock::now();
    const QorRun run = qor({"agents", "--probe", "--json"});
    // Twelve silent listeners at 500 ms each would need 6 s in turn, so staying under 5 s is
    // possible only if the probes overlap.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the probes run at once";
    ASSERT_EQ(run.status, 0) << run.err;
    std::map<std::string, Json> answered;
    for (const Json& row : json_of(run)) {
        answered[row["id"].get<std::string>()] = row["answered"];
        const bool twin = row["id"] == "answer-10-owl" || row["id"] == "answer-twin-owl";
        EXPECT_EQ(row["shared_address"], twin) << row["id"];
    }
    EXPECT_EQ(answered, expected);

    const QorRun human = qor({"agents", "--probe"});
    ASSERT_EQ(human.status, 0) << human.err;
    const std::vector<std::string> table = lines(human.out);
    // Twelve answering rows and their twin, twelve silent, one closed and two never tried make 28,
    // and the header 29.
    ASSERT_EQ(table.size(), expected.size() + 1) << human.out;
    EXPECT_EQ(cells(table[0]).back(), "ANSWERED");
    for (std::size_t i = 1; i < table.size(); ++i) {
        const std::vector<std::string> row = cells(table[i]);
        const Json& answer = expected.at(row[0]);
        // The three outcomes in the table: a dash for not tried, yes for an answer, no for a
        // refusal or for silence.
        EXPECT_EQ(row.back(), answer.is_null() ? "-" : answer.get<bool>() ? "yes" : "no") << table[i];
    }

    // The probe's connection was closed without a byte.
    const Received probed = accept_and_read(std::move(answering[1]), 10s);
    EXPECT_TRUE(probed.ended);
    EXPECT_EQ(probed.bytes, "");
}

}  // namespace
}  // namespace qor::test
