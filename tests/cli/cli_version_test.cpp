// qor --version, -V and qor version: the project's version and the SQLite that qor runs on,
// which is the one this test runs on, since both link the same library.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <qor/version.h>

#include "cli/cli_fixture.h"
#include "cli/expected_version.h"
#include "commands/version_text.h"

namespace qor::test {
namespace {

class CliVersion : public CliTest {};

TEST_F(CliVersion, EveryWayOfAskingPrintsTheOneLineAndSucceeds) {
    const std::string expected = expected_version_line();
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--version"}, {"-V"}, {"version"}, {"--home", "elsewhere", "--version"}}) {
        SCOPED_TRACE(args.back());
        const QorRun run = qor(args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, expected);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(std::regex_match(run.out, std::regex(R"(qor \d+\.\d+\.\d+ \(SQLite [^()]+\)\n)"))) << run.out;
    }
    EXPECT_FALSE(std::filesystem::exists(home())) << "asking for the version creates nothing";
}

TEST(CliVersionText, NamesBothSqliteVersionsOnlyWhenTheyDiffer) {
    EXPECT_EQ(cli::version_text("3.53.4", "3.53.4"), "qor " QOR_VERSION_STRING " (SQLite 3.53.4)");
    EXPECT_EQ(cli::version_text("3.53.4", "3.40.1"),
              "qor " QOR_VERSION_STRING " (SQLite built 3.53.4, running 3.40.1)");
}

}  // namespace
}  // namespace qor::test
