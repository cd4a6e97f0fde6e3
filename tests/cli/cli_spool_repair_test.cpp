// A broken spool through the command line: qor send says which file is broken and what to
// do, qor listen keeps receiving live and says so once, qor spool repair sets the file aside
// and saves what can be read, and a second repair finds nothing to do.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <qor/registry.h>

#include "cli/background_run.h"
#include "cli/cli_fixture.h"
#include "common/spool_internal.h"
#include "unit/sqlite_probe.h"

namespace qor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The test adds 1 to 3 seconds to this, so that each row has its own time.
constexpr std::int64_t NEW_YEAR_2026 = 1767225600;  // 2026-01-01T00:00:00Z

class CliSpoolRepair : public CliTest {
protected:
    // The same path is used to break the file and to match qor's messages, which print it in full.
    fs::path spool() const { return perch("broken-owl") / SPOOL_FILE_NAME; }

    // The spool of broken-owl as text where the database was.
    void break_spool() const {
        // No send has made the perch yet, so its directory has to be created before the file.
        fs::create_directories(perch("broken-owl"));
        // An SQLite file starts with a fixed header, so text of this length is not a database. The
        // first test compares the file set aside with these same 8192 bytes; change both together.
        write_file(spool(), std::string(8192, 'x'));
    }

    // Looks in the registry every 10 ms for up to 20 seconds. Comparing the pid makes sure that it
    // is this listener that is registered; false means the time ran out.
    bool registered_by(std::string_view owl_id, std::uint32_t pid) const {
        for (const auto deadline = Clock::now() + 20s; Clock::now() < deadline; std::this_thread::sleep_for(10ms))
            if (lookup_pid(owl_id, owlery()) == pid) return true;
        return false;
    }
};

TEST_F(CliSpoolRepair, SendNamesTheBrokenFileAndRepairSetsItAsideAndStartsAFreshSpool) {
    break_spool();
    const QorRun refused = qor({"send", "broken-owl", "to a broken spool"});
    EXPECT_EQ(refused.status, 1);
    // The message has to carry both the path of the file and the exact command that mends it, so
    // that a user can go on from there.
    EXPECT_NE(refused.err.find("the spool " + spool().string() + " is broken; qor spool repair broken-owl"),
              std::string::npos)
        << refused.err;

    const QorRun repaired = qor({"spool", "repair", "broken-owl", "--json"});
    ASSERT_EQ(repaired.status, 0) << repaired.err;
    const auto report = json_of(repaired);
    EXPECT_EQ(report["outcome"], "repaired");
    // The file holds no rows at all, so the repair succeeds with nothing saved.
    EXPECT_EQ(report["saved"], 0);
    // Fatal, because the next line reads the first entry.
    ASSERT_EQ(report["set_aside"].size(), 1u);
    const fs::path kept = report["set_aside"][0].get<std::string>();
    // The broken file stays in its own perch under another name, and the next check shows that not
    // one byte of it was changed.
    EXPECT_EQ(kept.parent_path(), perch("broken-owl"));
    EXPECT_EQ(read_file(kept), std::string(8192, 'x'));

    // An ordinary send with no further preparation shows that the repair left a spool that works.
    const QorRun sent = qor({"send", "broken-owl", "after the repair"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    const QorRun listed = qor({"spool", "list", "broken-owl"});
    EXPECT_NE(listed.out.find("after the repair"), std::string::npos) << listed.out;

    // Repairing again is no error: a healthy spool gives status 0 and is left in place.
    const QorRun again = qor({"spool", "repair", "broken-owl"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "the spool " + spool().string() + " is healthy: nothing to repair\n");
    const QorRun none = qor({"spool", "repair", "nobody-owl"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "no spool at " + (perch("nobody-owl") / SPOOL_FILE_NAME).string() + ": nothing to repair\n");
    // Asking for the repair of an owl without a spool must not create its perch.
    EXPECT_FALSE(fs::exists(perch("nobody-owl")));
}

TEST_F(CliSpoolRepair, RepairSaysWhatItSavedAndWhatItCouldNot) {
    for (int i = 1; i <= 3; ++i)
        add_spool_row(perch("broken-owl"), "peer", "kept " + std::to_string(i), NEW_YEAR_2026 + i);
    // A messages table that every write needs more of: the rows are another program's.
    const QorRun before = qor({"spool", "repair", "broken-owl"});
    // A control: the spool with its three proper rows is healthy, so what the later repair reports
    // comes from the table put in its place.
    EXPECT_NE(before.out.find("is healthy"), std::string::npos) << before.out;
    // The three good rows go with the file, which is why the repair below saves 0 and not 3.
    fs::remove(spool());
    {
        SqliteProbe other(spool());
        // SQLite gives these two rows the row ids 1 and 2, hence the report that new ids start
        // above 2.
        other.exec("CREATE TABLE messages (note TEXT); INSERT INTO messages VALUES ('one'), ('two')");
    }
    const QorRun repaired = qor({"spool", "repair", "broken-owl"});
    ASSERT_EQ(repaired.status, 0) << repaired.err;
    // The missing columns are named in the report, so that one can see why the table was no use as
    // a spool.
    EXPECT_NE(repaired.out.find("repaired " + spool().string() + ": its messages table lacks id, from_id, body, "
                                "created_at, ttl_seconds"),
              std::string::npos)
        << repaired.out;
    EXPECT_NE(repaired.out.find("saved 0 messages (0 waiting) into a fresh spool; new ids start above 2"),
              std::string::npos)
        << repaired.out;
    // Rows that could be read but not kept are counted aloud; status 0 alone would hide that two
    // were left behind.
    EXPECT_NE(repaired.out.find("not saved: 2 rows that recovery read but no spool can hold"), std::string::npos)
        << repaired.out;
}

TEST_F(CliSpoolRepair, ListenKeepsReceivingLiveFromABrokenSpoolAndSaysSoOnce) {
    break_spool();
    // With --count 1 the listener ends by itself after the live message. Its timeout of 60 seconds
    // is longer than the waits of 20 and 30 seconds in this test.
    BackgroundRun listener(QOR_CLI_PATH, {"listen", "broken-owl", "--count", "1", "--timeout", "60"}, environment());
    // Without this wait the send could run before the listener is registered, and the broken spool
    // would be its only way.
    ASSERT_TRUE(registered_by("broken-owl", listener.pid()));
    // The sender gets no receipt, so it tries the spool as well and says that failed.
    const QorRun sent = qor({"send", "--from", "peer", "broken-owl", "live to a deaf spool"});
    EXPECT_NE(sent.err.find(spool().string()), std::string::npos) << sent.err;
    const QorRun run = listener.wait(30s);
    // A broken spool does not make the listener fail: it got its one message, so its status is 0.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("live to a deaf spool"), std::string::npos) << run.out;
    const std::string report = "qor: note: cannot read the spool of broken-owl: ";
    const std::size_t first = run.err.find(report);
    ASSERT_NE(first, std::string::npos) << run.err;
    // The search starts one character after the first report, so it finds only a second one.
    EXPECT_EQ(run.err.find(report, first + 1), std::string::npos) << "reported twice:\n" << run.err;
    EXPECT_NE(run.err.find(spool().string() + " is broken"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace qor::test
