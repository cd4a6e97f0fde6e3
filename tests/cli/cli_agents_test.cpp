// qor agents, prune and send against a registry as agents write it: a live loopback listener,
// an agent whose process has ended, a non-loopback address, a host name, and pids that are
// no process ids.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_fixture.h"
#include "platform/platform.h"
#include "support/loopback_peer.h"

namespace qor::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The cells of a table line, split where two or more spaces separate them.
std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> found;
    std::size_t start = 0;
    while (start < line.size()) {
        std::size_t end = line.find("  ", start);
        if (end == std::string::npos) end = line.size();
        found.push_back(line.substr(start, end - start));
        start = line.find_first_not_of(' ', end);
        if (start == std::string::npos) break;
    }
    return found;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) found.push_back(line);
    return found;
}

class CliAgents : public CliTest {
protected:
    void SetUp() override {
        auto live = LoopbackSocket::bind(LoopbackFamily::V4, true);
        auto closed = LoopbackSocket::bind(LoopbackFamily::V4, false);
        ASSERT_TRUE(live && closed);
        listener_.emplace(std::move(*live));
        closed_.emplace(std::move(*closed));
        own_pid_ = platform::current_pid();
        gone_pid_ = dead_pid();
        register_agent("live-owl", listener_->address_text(), std::to_string(own_pid_));
        register_agent("dead-owl", closed_->address_text(), std::to_string(gone_pid_));
        // TEST-NET-1: no connection is ever made to it; the router refuses non-loopback rows.
        register_agent("far-owl", "192.0.2.7:4000", std::to_string(own_pid_));
        register_agent("named-owl", "localhost:4000", "'abc'");
        register_agent("wide-owl", "[::1]:4000", "4294967296");
    }

    std::optional<LoopbackSocket> listener_;
    std::optional<LoopbackSocket> closed_;
    std::uint32_t own_pid_ = 0;
    std::uint32_t gone_pid_ = 0;
};

TEST_F(CliAgents, ListsEveryRowWithLivenessAndLoopbackAsTheRouterSeesThem) {
    const QorRun run = qor({"agents", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto row = [](const std::string& id, const std::string& address, Json pid, Json alive, bool loopback) {
        return Json{{"id", id},
                    {"address", address},
                    {"pid", std::move(pid)},
                    {"started", "2026-01-31T09:15:00Z"},
                    {"alive", std::move(alive)},
                    {"loopback", loopback}};
    };
    const Json expected = Json::array({
        row("dead-owl", closed_->address_text(), gone_pid_, false, true),
        row("far-owl", "192.0.2.7:4000", own_pid_, true, false),
        row("live-owl", listener_->address_text(), own_pid_, true, true),
        row("named-owl", "localhost:4000", "abc", nullptr, false),
        row("wide-owl", "[::1]:4000", 4294967296, nullptr, true),
    });
    EXPECT_EQ(json_of(run), expected);

    const QorRun human = qor({"agents"});
    ASSERT_EQ(human.status, 0) << human.err;
    const std::vector<std::string> table = lines(human.out);
    ASSERT_EQ(table.size(), 6u) << human.out;
    EXPECT_EQ(cells(table[0]), (std::vector<std::string>{"ID", "ADDRESS", "PID", "STARTED", "ALIVE", "LOOPBACK"}));
    EXPECT_EQ(cells(table[1]), (std::vector<std::string>{"dead-owl", closed_->address_text(), std::to_string(gone_pid_),
                                                         "2026-01-31T09:15:00Z", "no", "yes"}));
    EXPECT_EQ(cells(table[4]), (std::vector<std::string>{"named-owl", "localhost:4000", "abc", "2026-01-31T09:15:00Z",
                                                         "not a pid", "no"}));
    // Aligned: a left-aligned cell starts where its header starts, the right-aligned pid ends
    // where its header ends.
    for (const std::string& line : table) {
        SCOPED_TRACE(line);
        for (const char* header : {"ADDRESS", "STARTED", "ALIVE", "LOOPBACK"}) {
            const std::size_t at = table[0].find(header);
            ASSERT_GT(line.size(), at);
            EXPECT_EQ(line.substr(at - 2, 3).find_first_not_of(' '), 2u) << header;
        }
        const std::size_t pid_end = table[0].find("PID") + 3;
        EXPECT_EQ(line.substr(pid_end - 1, 3).find_first_of(' '), 1u);
    }
}

TEST_F(CliAgents, PruneRemovesOnlyTheRowsOfEndedProcessesAndNamesThem) {
    const QorRun run = qor({"prune", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(json_of(run), Json::array({"dead-owl"}));
    EXPECT_EQ(registered_ids(), (std::vector<std::string>{"far-owl", "live-owl", "named-owl", "wide-owl"}));

    register_agent("late-owl", closed_->address_text(), std::to_string(dead_pid()));
    const QorRun human = qor({"prune"});
    EXPECT_EQ(human.out, "removed late-owl\n");
    const QorRun again = qor({"prune"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "no rows of ended processes\n");
    EXPECT_FALSE(std::filesystem::exists(owlery() / "late-owl")) << "prune touches only the registry";
}

TEST_F(CliAgents, SendDeliversLiveWithTheExactFrameAndSpoolsNothing) {
    // Read from standard input: several lines, non-ASCII and a line that looks like a header.
    const std::string body = "first line\n__REPLY_TO__:someone-else\nd\xC3\xA9j\xC3\xA0 vu\n";
    auto reader = std::async(std::launch::async, accept_and_read, std::move(*listener_), 20s);
    listener_.reset();
    const QorRun run = qor({"send", "live-owl", "--from", "operator", "-"}, body);
    const Received received = reader.get();

    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "live (sent to live-owl over its connection)\n");
    const std::string text = "__REPLY_TO__:operator\n" + body + "\n";
    EXPECT_TRUE(received.ended) << "qor closes the connection after the frame";
    EXPECT_EQ(received.bytes, length_prefix(text.size()) + text);
    EXPECT_FALSE(std::filesystem::exists(owlery() / "live-owl"));
}

TEST_F(CliAgents, SendReportsTheRouteAsJson) {
    const std::string listener_address = listener_->address_text();
    auto reader = std::async(std::launch::async, accept_and_read, std::move(*listener_), 20s);
    listener_.reset();
    const QorRun live = qor({"send", "live-owl", "hi", "--json"});
    const Received received = reader.get();
    EXPECT_EQ(json_of(live),
              (Json{{"route", "live"}, {"reason", "live"}, {"detail", listener_address}, {"row_removed", false}}));
    // No sender: the frame carries the body alone.
    EXPECT_EQ(received.bytes, length_prefix(3) + "hi\n");

    const QorRun spooled = qor({"send", "far-owl", "--json", "--from", "operator", "hello far"});
    EXPECT_EQ(
        json_of(spooled),
        (Json{{"route", "spooled"}, {"reason", "not_loopback"}, {"detail", "192.0.2.7:4000"}, {"row_removed", false}}));
    const QorRun listed = qor({"spool", "list", "far-owl", "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const Json rows = json_of(listed);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["from_id"], "operator");
    EXPECT_EQ(rows[0]["body"], "hello far");
}

TEST_F(CliAgents, SendToAnAgentWhoseProcessEndedSpoolsAndRemovesItsRow) {
    const QorRun run = qor({"send", "dead-owl", "--from", "operator", "are you there?"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.substr(0, run.out.find(' ')), "spooled");
    EXPECT_EQ(registered_ids(), (std::vector<std::string>{"far-owl", "live-owl", "named-owl", "wide-owl"}));
    EXPECT_TRUE(std::filesystem::exists(owlery() / "dead-owl" / "spool.db"));
    EXPECT_TRUE(std::filesystem::exists(owlery() / "dead-owl" / ".has-messages"));
}

TEST_F(CliAgents, FailsOnARegistryThatIsNotADatabaseAndLeavesIt) {
    write_file(owlery() / ".registry", "not a database, just text");
    for (const char* command : {"agents", "prune"}) {
        SCOPED_TRACE(command);
        const QorRun run = qor({command});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err.rfind("qor: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find("file is not a database"), std::string::npos) << run.err;
        EXPECT_EQ(read_file(owlery() / ".registry"), "not a database, just text");
    }
}

}  // namespace
}  // namespace qor::test
