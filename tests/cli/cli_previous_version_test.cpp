// A spool this version has used, with the queue's columns added, stays usable by the previous
// release's qor (and so by its library): it enqueues into it, lists and takes from it, and
// this version then reads what it wrote. The previous qor is the program that the variable
// QOR_PREVIOUS_QOR names (a build of release 7530f3f, say); without it the test is skipped
// and says why.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cli/background_run.h"
#include "cli/cli_fixture.h"
#include "unit/sqlite_probe.h"

namespace qor::test {
namespace {

using Json = nlohmann::ordered_json;
using Args = std::vector<std::string>;

constexpr const char* OWL = "side-owl";

class CliPreviousVersion : public CliTest {
protected:
    void SetUp() override {
        const char* previous = std::getenv("QOR_PREVIOUS_QOR");
        if (previous == nullptr || *previous == '\0')
            GTEST_SKIP() << "set QOR_PREVIOUS_QOR to the qor of the previous release to run this test";
        previous_ = previous;
        if (!std::filesystem::is_regular_file(previous_)) GTEST_SKIP() << "QOR_PREVIOUS_QOR: no file " << previous_;
    }

    QorRun previous(const Args& args) const {
        BackgroundRun run(previous_, args, environment(), {});
        EXPECT_TRUE(run.started()) << previous_;
        if (!run.started()) return {};
        return run.wait(std::chrono::seconds(30));
    }

    Json json(const QorRun& run) const {
        EXPECT_EQ(run.status, 0) << run.err;
        return json_of(run);
    }

    static std::vector<std::string> bodies_in(const Json& rows) {
        std::vector<std::string> bodies;
        for (const Json& row : rows) bodies.push_back(row["body"].get<std::string>());
        return bodies;
    }

private:
    std::string previous_;
};

TEST_F(CliPreviousVersion, EnqueuesListsAndTakesFromASpoolThisVersionMigrated) {
    ASSERT_EQ(qor({"send", OWL, "one"}).status, 0);
    ASSERT_EQ(qor({"send", OWL, "two"}).status, 0);
    ASSERT_EQ(qor({"send", OWL, "three"}).status, 0);
    // Leases, an ack and a defer with a delay: the queue's columns are added to the table.
    ASSERT_EQ(json(qor({"spool", "pending", OWL, "--lease", "1h", "--limit", "1", "--json"})).size(), 1u);
    ASSERT_EQ(qor({"spool", "ack", OWL, "1"}).status, 0);
    ASSERT_EQ(qor({"spool", "defer", OWL, "2", "--for", "1h"}).status, 0);
    {
        SqliteProbe spool(perch(OWL) / "spool.db", SQLITE_OPEN_READONLY);
        ASSERT_EQ(spool.text("SELECT count(*) FROM pragma_table_info('messages')"), "11");
    }

    // The previous release enqueues, lists every row and counts the spool.
    const QorRun sent = previous({"send", OWL, "four, from the previous release"});
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.out.rfind("spooled", 0), 0u) << sent.out;
    EXPECT_EQ(bodies_in(json(previous({"spool", "list", OWL, "--json"}))),
              (std::vector<std::string>{"one", "two", "three", "four, from the previous release"}));
    const QorRun counted = previous({"spool", "count", "--json"});
    ASSERT_EQ(counted.status, 0) << counted.err;
    EXPECT_EQ(json(counted)[0]["messages"], 4);

    // This version hands out the previous release's row like any other.
    const Json pending = json(qor({"spool", "pending", OWL, "--json"}));
    EXPECT_EQ(bodies_in(pending), (std::vector<std::string>{"three", "four, from the previous release"}));
    EXPECT_EQ(json(qor({"spool", "depth", OWL, "--json"}))["waiting"], 2);

    // The previous release takes what is not delivered; it knows nothing of leases and
    // delays, so it takes the deferred row too: no row is lost to it.
    const Json taken = json(previous({"spool", "take", OWL, "--json"}));
    EXPECT_EQ(bodies_in(taken), (std::vector<std::string>{"three", "four, from the previous release", "two"}));
    EXPECT_TRUE(json(qor({"spool", "pending", OWL, "--json"})).empty());
    const QorRun purged = previous({"spool", "purge", OWL});
    ASSERT_EQ(purged.status, 0) << purged.err;
    EXPECT_TRUE(json(qor({"spool", "list", OWL, "--json"})).empty());

    // And this version goes on with the spool the previous release last wrote.
    ASSERT_EQ(qor({"send", OWL, "five"}).status, 0);
    EXPECT_EQ(bodies_in(json(qor({"spool", "take", OWL, "--json"}))), (std::vector<std::string>{"five"}));
}

}  // namespace
}  // namespace qor::test
