// The spool's queue through the command line: the life of one queue (send, pending with a
// lease, its expiry, ack, defer --for, attempts to the dead letter, dead, revive, delete, a
// time to live, purge by rule) with spool depth --json at every step; time is moved by
// shifting the rows' own times back, as the clock would; and the JSON forms of bodies and
// senders of every byte value, each without loss.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <qor/spool.h>

#include "common/spool_internal.h"

#include "base/utf8.h"
#include "cli/background_run.h"
#include "cli/cli_fixture.h"
#include "unit/sqlite_probe.h"

namespace qor::test {
namespace {

using Json = nlohmann::ordered_json;
using Args = std::vector<std::string>;

// The purge checks below spell this name out in their expected output, so a new name here must be
// changed there too.
constexpr const char* OWL = "queue-owl";

// The bytes of a padded base64 text, decoded by the alphabet of RFC 4648 section 4.
std::string decoded_base64(const std::string& text) {
    // A character's index in this string is its 6-bit value: A is 0, a is 26, 0 is 52 and / is 63.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    // Old bits are not cleared but shifted upwards; just the lowest count bits are still unread.
    // For "AP8=" the values are 0, 15 and 60: after P, 12 bits give the byte 00 and leave 4; after
    // 8, 10 bits give ff and leave 2, which are padding.
    unsigned bits = 0;
    int count = 0;
    for (const char c : text) {
        if (c == '=') break;
        const std::size_t value = alphabet.find(c);
        // This check does not stop the loop: for a foreign character npos & 63 is 63, so decoding
        // goes on as if it were a slash.
        EXPECT_NE(value, std::string::npos) << "not base64: " << text;
        bits = (bits << 6) | static_cast<unsigned>(value & 63);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes += static_cast<char>((bits >> count) & 0xff);
        }
    }
    // The loop stops at the first = and would accept a text without padding; the length shows that
    // the padding was written.
    EXPECT_EQ(text.size() % 4, 0u) << "padded: " << text;
    return bytes;
}

// Each step runs qor as a user would; the probe opens the same database file directly, for what
// the command line cannot do, such as moving time or storing arbitrary bytes.
class CliSpoolQueue : public CliTest {
protected:
    std::filesystem::path perch_dir() const { return owlery() / OWL; }

    // The rows' times moved seconds into the past: what the clock moving on would do.
    void pass(int seconds) const {
        // The probe lives only as long as this call, so it is gone before the next qor command
        // opens the spool.
        SqliteProbe spool(perch_dir() / "spool.db");
        const std::string by = std::to_string(seconds);
        // Zero in lease_until and not_before means none is set and must stay zero; a plain
        // subtraction would make it a negative time. A lease until T+60 becomes T-1 after
        // pass(61). The time to live is a length and not a moment, so moving created_at is enough
        // to age it.
        spool.exec("UPDATE messages SET created_at = created_at - " + by +
                   ", lease_until = CASE WHEN lease_until = 0 THEN 0 ELSE lease_until - " + by +
                   " END, not_before = CASE WHEN not_before = 0 THEN 0 ELSE not_before - " + by + " END");
    }

    // The status check is not fatal: after a failed command json_of still gets the run, and the
    // command's own error text is already in the test's output.
    Json run_json(const Args& args) const {
        const QorRun run = qor(args);
        EXPECT_EQ(run.status, 0) << run.err;
        return json_of(run);
    }

    // The ids keep the order of the rows, so a comparison with {3, 2} checks the order of the
    // queue as well as its contents.
    static std::vector<std::int64_t> ids_in(const Json& rows) {
        std::vector<std::int64_t> ids;
        for (const Json& row : rows) ids.push_back(row["id"].get<std::int64_t>());
        return ids;
    }
};

// One step of the queue's life: act changes the queue, then the four counts are compared with
// spool depth and the ids, in order, with spool pending.
struct CliStep {
    const char* name;
    std::function<void()> act;
    int waiting, leased, deferred, dead;
    std::vector<std::int64_t> pending;
};

// The steps share one spool, and each starts from what the one before left, so they cannot be
// reordered or run alone. The ids 1 to 3 follow from the order of the three sends.
TEST_F(CliSpoolQueue, OneQueueFromSendToPurgeWithItsDepthAtEveryStep) {
    using Ids = std::vector<std::int64_t>;
    // The failure message reads args[0] and args[1], so a command given here needs at least two
    // words.
    const auto ok = [this](const Args& args) {
        const QorRun run = qor(args);
        EXPECT_EQ(run.status, 0) << args[0] << ' ' << args[1] << ": " << run.err;
        return run;
    };
    // The number of rows that the command says it changed; each use below names one id and expects
    // 1.
    const auto changed = [this](const Args& args) { return run_json(args)["changed"].get<int>(); };
    const CliStep steps[] = {
        {"send three, the third with a time to live",
         [&] {
             // The first two get no time to live, so they outlast every shift of time below, and
             // --expired must leave 1 alone at the end.
             ok({"send", OWL, "one"});
             ok({"send", OWL, "two"});
             // One hour is 3600 seconds. The shifts of 61 and 301 seconds below add up to 362, so
             // this message stays alive until the last step.
             const Json sent = run_json({"send", "--ttl", "1h", OWL, "three", "--json"});
             EXPECT_EQ(sent["reason"], "time_to_live");
             EXPECT_EQ(sent["id"], 3);
         },
         3,
         0,
         0,
         0,
         {1, 2, 3}},
        {"pending --lease 60 --limit 2",
         [&] {
             // The lease runs from the pending call, in whole seconds of the clock around it.
             const auto seconds_now = [] {
                 return std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                     .count();
             };
             const std::int64_t before = seconds_now();
             // The limit leaves 3 unleased, which is why depth then shows one waiting and two
             // leased, and a plain pending shows 3 alone.
             const Json leased = run_json({"spool", "pending", OWL, "--lease", "60", "--limit", "2", "--json"});
             const std::int64_t after = seconds_now();
             EXPECT_EQ(ids_in(leased), (Ids{1, 2}));
             EXPECT_EQ(leased[0]["attempts"], 1);
             const std::int64_t lease_until = leased[0]["lease_until"].get<std::int64_t>();
             // The test cannot know in which second the command read its clock, only that it was
             // between before and after, so the end of the lease is checked as a range.
             EXPECT_GE(lease_until, before + 60);
             EXPECT_LE(lease_until, after + 60);
         },
         1,
         2,
         0,
         0,
         {3}},
        {"the lease runs out", [&] { pass(61); }, 3, 0, 0, 0, {1, 2, 3}},
        {"ack 1",
         [&] {
             // The lease of 1 has run out by now, and the ack still counts. The row stays in the
             // spool as delivered until the purge at the end removes it.
             EXPECT_EQ(changed({"spool", "ack", OWL, "1", "--json"}), 1);
         },
         2,
         0,
         0,
         0,
         {2, 3}},
        {"defer 2 --for 5m",
         [&] {
             // Five minutes are 300 seconds, so the next step's shift of 301 just passes them.
             // With a limit of 2 this first defer still holds the message back and does not make
             // it dead; afterwards 2 comes behind 3 although its id is lower.
             EXPECT_EQ(changed({"spool", "defer", OWL, "2", "--for", "5m", "--max-attempts", "2", "--json"}), 1);
         },
         1,
         0,
         1,
         0,
         {3}},
        {"its delay runs out", [&] { pass(301); }, 2, 0, 0, 0, {3, 2}},
        {"a second defer uses up its two attempts",
         [&] {
             // A delay of 0 is allowed here, so it is the limit of attempts, not a wait, that
             // takes 2 out of the queue: depth counts it as dead and not as deferred.
             EXPECT_EQ(changed({"spool", "defer", OWL, "2", "--for", "0", "--max-attempts", "2", "--json"}), 1);
         },
         1,
         0,
         0,
         1,
         {3}},
        {"listed as dead, then revived",
         [&] {
             // The dead list is read inside the step, before and after the revive, because the
             // checks after the step see only the end state. The revived message keeps its place
             // behind 3.
             EXPECT_EQ(ids_in(run_json({"spool", "dead", OWL, "--json"})), (Ids{2}));
             EXPECT_EQ(changed({"spool", "revive", OWL, "2", "--json"}), 1);
             EXPECT_EQ(ids_in(run_json({"spool", "dead", OWL, "--json"})), Ids{});
         },
         2,
         0,
         0,
         0,
         {3, 2}},
        {"delete 2",
         [&] {
             // Unlike an ack, a delete removes the row itself: the list after the purge of expired
             // rows shows only 1.
             EXPECT_EQ(changed({"spool", "delete", OWL, "2", "--json"}), 1);
         },
         1,
         0,
         0,
         0,
         {3}},
        {"the time to live of 3 runs out", [&] { pass(3600); }, 0, 0, 0, 0, {}},
    };
    for (const CliStep& step : steps) {
        SCOPED_TRACE(step.name);
        // The action runs inside the trace, so a failure in it also names its step.
        step.act();
        // The whole object is compared, so a missing or an extra member fails too, and with
        // ordered_json so does another order of the members.
        EXPECT_EQ(run_json({"spool", "depth", OWL, "--json"}), (Json{{"owl", OWL},
                                                                     {"waiting", step.waiting},
                                                                     {"leased", step.leased},
                                                                     {"deferred", step.deferred},
                                                                     {"dead", step.dead}}));
        // A pending without --lease must only look. If it took a lease or counted an attempt, the
        // next step would start from another state than the table says.
        EXPECT_EQ(ids_in(run_json({"spool", "pending", OWL, "--json"})), step.pending);
    }
    // A deleted id is no more: the command says so.
    const QorRun again = qor({"spool", "delete", OWL, "2"});
    // A missing message gives status 1; status 2 is kept for a command line that is wrong in
    // itself.
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("no message #2"), std::string::npos) << again.err;

    // Purge by rule: 1 is delivered and 3 expired; a rule removes only its own.
    EXPECT_EQ(ok({"spool", "purge", OWL, "--dead"}).out, "purged 0 messages from the spool of queue-owl\n");
    // Message 3 has aged 61 + 301 + 3600 = 3962 seconds against its 3600. The purge of dead rows
    // before it found none, as 2 was revived and then deleted.
    EXPECT_EQ(ok({"spool", "purge", OWL, "--expired"}).out, "purged 1 message from the spool of queue-owl\n");
    // The list shows delivered rows too, so it proves that 1 is still stored, where pending would
    // show nothing.
    EXPECT_EQ(ids_in(run_json({"spool", "list", OWL, "--json"})), (Ids{1}));
    EXPECT_EQ(ok({"spool", "purge", OWL, "--delivered"}).out, "purged 1 message from the spool of queue-owl\n");
    EXPECT_EQ(ids_in(run_json({"spool", "list", OWL, "--json"})), Ids{});
}

TEST_F(CliSpoolQueue, BadDurationsAndCountsAreUsageErrorsAndAMissingHomeFails) {
    // Zero, a negative number, an unknown unit, a missing --for and a second id are each refused
    // with status 2, though no spool exists: the arguments are judged before the missing home can
    // matter.
    for (const Args& args :
         {Args{"spool", "pending", OWL, "--lease", "0"}, Args{"spool", "pending", OWL, "--lease", "-5"},
          Args{"spool", "pending", OWL, "--lease", "5w"}, Args{"spool", "defer", OWL, "1"},
          Args{"spool", "defer", OWL, "1", "--for", "1x"},
          Args{"spool", "defer", OWL, "1", "--for", "1", "--max-attempts", "0"}, Args{"spool", "delete", OWL, "1", "2"},
          Args{"send", "--ttl", "0", OWL, "x"}}) {
        const QorRun run = qor(args);
        EXPECT_EQ(run.status, 2) << args[1] << ' ' << args.back() << ": " << run.err;
    }
    // These command lines are well formed, so what fails is the missing home, with status 1.
    for (const Args& args : {Args{"spool", "pending", OWL}, Args{"spool", "depth", OWL}, Args{"spool", "dead", OWL},
                             Args{"spool", "delete", OWL, "1"}, Args{"spool", "revive", OWL, "1"},
                             Args{"spool", "defer", OWL, "1", "--for", "1"}, Args{"spool", "ack", OWL, "1"},
                             Args{"spool", "ack", OWL, "1", "--json"}}) {
        const QorRun run = qor(args);
        EXPECT_EQ(run.status, 1) << args[1] << ": " << run.err;
        // Neither looking nor changing may create the home as a side effect. A home made by one of
        // the usage errors above would be found here as well.
        EXPECT_FALSE(std::filesystem::exists(home())) << args[1];
    }
}

// The system's own sqlite3 (3.40.1 on Debian 12, older than the SQLite qor is built with)
// checks, writes with the sending side's insert and reads a spool that has the queue's
// columns, and qor then hands out what it wrote.
TEST_F(CliSpoolQueue, AMigratedSpoolIsCheckedWrittenAndReadByTheSystemsOwnSqlite) {
    const std::filesystem::path sqlite3 = "/usr/bin/sqlite3";
    // The test depends on a program of the machine, so without it the test is skipped and does not
    // fail.
    if (!std::filesystem::is_regular_file(sqlite3)) GTEST_SKIP() << "no " << sqlite3 << " to try an older SQLite";
    ASSERT_EQ(qor({"send", OWL, "one"}).status, 0);
    // The lease hides 1 from the last check, so that pending must show only the row that the other
    // program wrote.
    ASSERT_EQ(run_json({"spool", "pending", OWL, "--lease", "1h", "--json"}).size(), 1u);
    // The version is asked only to name the older SQLite when the comparison of outputs fails.
    BackgroundRun version(sqlite3.string(), {"--version"}, environment(), {});
    ASSERT_TRUE(version.started());
    const QorRun said = version.wait(std::chrono::seconds(30));
    // The script goes in as standard input. Its insert names none of the lease and attempt
    // columns, so it works only while the table can fill them by itself.
    BackgroundRun run(sqlite3.string(), {(perch_dir() / "spool.db").string()}, environment(),
                      "PRAGMA integrity_check;\n"
                      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                      "VALUES ('old-sqlite', 'two', strftime('%s', 'now'), 0, 0);\n"
                      "SELECT id, body, delivered FROM messages ORDER BY id;\n");
    ASSERT_TRUE(run.started());
    const QorRun ran = run.wait(std::chrono::seconds(30));
    EXPECT_EQ(ran.status, 0) << ran.err;
    // The first line is the answer of integrity_check. Row 1 still has delivered 0, because a
    // lease is not a delivery.
    EXPECT_EQ(ran.out, "ok\n1|one|0\n2|two|0\n") << "sqlite3 " << said.out;
    EXPECT_EQ(ids_in(run_json({"spool", "pending", OWL, "--json"})), (std::vector<std::int64_t>{2}));
}

// Each JSON form that carries a body or a sender holds its bytes: as text when they are
// UTF-8, and else beside the text (with U+FFFD for each bad byte) in "<name>_base64" (RFC 4648).
TEST_F(CliSpoolQueue, JsonFormsCarryBodiesAndSendersOfEveryByteValueWithoutLoss) {
    std::vector<std::string> bodies;
    // The x after each byte makes 0x80 to 0xff invalid on their own, as none is followed by a
    // continuation byte; 0x00 to 0x7f stay valid UTF-8, so half of these bodies need the base64
    // member.
    for (int byte = 0; byte < 256; ++byte) bodies.push_back(std::string(1, static_cast<char>(byte)) + "x");
    std::string every_byte;
    for (int byte = 0; byte < 256; ++byte) every_byte += static_cast<char>(byte);
    bodies.push_back(every_byte);
    bodies.push_back("caf\xc3\xa9");  // valid UTF-8: no twin
    // The probe below only inserts, so the spool and its messages table have to exist first.
    ASSERT_STORE_OK(open_spool(perch_dir()));
    {
        SqliteProbe spool(perch_dir() / "spool.db");
        // The bytes are bound as a parameter and not pasted into the SQL, so NUL and quotes arrive
        // as they are. All rows share one created_at, and check expects them back in the order of
        // insertion.
        for (const std::string& body : bodies)
            spool.rows("INSERT INTO messages (from_id, body, created_at) VALUES (?1, ?1, 1767225600)", {body});
    }
    const auto bytes_of = [](const Json& row, const std::string& name) {
        const std::string text = row[name].get<std::string>();
        // No base64 member means that the text claims to be the exact bytes, so it is compared as
        // it stands.
        if (!row.contains(name + "_base64")) return text;
        EXPECT_NE(text.find("\xef\xbf\xbd"), std::string::npos) << "the text shows U+FFFD for the bad bytes";
        return decoded_base64(row[name + "_base64"].get<std::string>());
    };
    const auto check = [&](const Json& rows, const char* form) {
        SCOPED_TRACE(form);
        // A fatal check in a lambda leaves only the lambda, so the other forms are still tried; it
        // also keeps rows[i] within range.
        ASSERT_EQ(rows.size(), bodies.size());
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            EXPECT_EQ(bytes_of(rows[i], "body"), bodies[i]) << i;
            EXPECT_EQ(bytes_of(rows[i], "from_id"), bodies[i]) << i;
            // The extra member must appear exactly when it is needed: never for the valid
            // caf\xc3\xa9, always for a lone 0x80.
            EXPECT_EQ(rows[i].contains("body_base64"), !is_valid_utf8(bodies[i])) << i;
        }
    };
    check(run_json({"spool", "list", OWL, "--json"}), "spool list");
    check(run_json({"spool", "pending", OWL, "--json"}), "spool pending");
    check(run_json({"spool", "pending", OWL, "--lease", "1h", "--json"}), "spool pending --lease");
    // The lease just taken lasts 3600 seconds and would still hold every row back; 7200 puts its
    // end in the past before the take.
    pass(7200);
    check(run_json({"spool", "take", OWL, "--json"}), "spool take");
}

}  // namespace
}  // namespace qor::test
