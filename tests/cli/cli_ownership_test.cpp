// The command line in a home that is not the user's own: every command that would read or
// write there exits 1 with "qor home is not yours" and the place, and qor doctor reports it.
// A home that another user cannot read is an error for them, never an empty answer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_fixture.h"

namespace qor::test {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

const std::vector<Args>& agent_side_commands() {
    static const std::vector<Args> commands = {{"spool", "take", "render-owl"},
                                               {"spool", "purge", "render-owl"},
                                               {"unregister", "render-owl"},
                                               {"send", "render-owl", "hello"}};
    return commands;
}

class CliOwnership : public CliTest {};

TEST_F(CliOwnership, AHomeThatOthersMayWriteIsRefusedWithThePlace) {
    add_spool_row(perch("render-owl"), "peer", "waiting", 1767225600);
    fs::permissions(home(), fs::perms::all);
    for (const Args& args : agent_side_commands()) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const QorRun run = qor(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("qor home is not yours: " + home().string() + " (writable by others)"),
                  std::string::npos)
            << run.err;
    }
    const QorRun doctor = qor({"doctor", "--json"});
    EXPECT_EQ(doctor.status, 1);
    EXPECT_TRUE(has_finding(json_of(doctor), "error", "ownership", home(), "not yours: writable by others"))
        << doctor.out;
    fs::permissions(home(), fs::perms::owner_all);
    const QorRun count = qor({"spool", "take", "render-owl"});
    EXPECT_EQ(count.status, 0) << count.err;
    EXPECT_NE(count.out.find("waiting"), std::string::npos) << "the message was kept for its own user";
}

TEST_F(CliOwnership, AHomeAnotherUserCannotReadIsAnErrorForThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run qor as nobody";
    fs::permissions(root(), fs::perms(0755));
    add_spool_row(perch("render-owl"), "peer", "waiting", 1767225600);
    fs::permissions(home(), fs::perms::owner_all);  // root's, closed to nobody
    if (as_nobody({"--help"}).status != 0) GTEST_SKIP() << "nobody cannot run qor here";
    for (const Args& args : agent_side_commands()) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const QorRun run = as_nobody(args);
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_NE(run.err, "");
    }
}

}  // namespace
}  // namespace qor::test
