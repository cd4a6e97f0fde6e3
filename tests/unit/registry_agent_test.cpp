// The agent's side of the registry: an agent writes its own row through the registry's open
// sequence and removes it only while the row is still its own. Rows of other agents, and rows
// that other programs wrote, are left as they are.
#include "common/registry_internal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/time_text.h"
#include "platform/platform.h"
#include "support/store_schemas.h"
#include "support/test_support.h"
#include "unit/sqlite_probe.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using test::SqliteProbe;
using Rows = std::vector<std::vector<std::optional<std::string>>>;

// A home of its own for each test, without an owlery yet.
class RegistryAgentTest : public ::testing::Test {
protected:
    fs::path owlery() const { return home_.path() / "owlery"; }
    fs::path registry() const { return owlery() / ".registry"; }
    const fs::path& home() const { return home_.path(); }

    // Opens read-only, so that looking cannot create or change the registry. Ids sort by their
    // bytes, capitals first, and every value comes back as text, the pid too.
    Rows rows() {
        SqliteProbe probe(registry(), SQLITE_OPEN_READONLY);
        return probe.rows("SELECT id, address, pid FROM agents ORDER BY id");
    }

private:
    // Calls that are given no directory, such as register_agent, find their owlery under this
    // home.
    test::TempHome home_;
};

// 2026-01-31T09:15:00Z
constexpr std::chrono::seconds A_MORNING{1769850900};

// The same form as the stored time. Its width is fixed, so comparing two such texts as strings
// compares the times.
std::string format_now() { return rfc3339_utc(std::chrono::system_clock::now()); }

TEST_F(RegistryAgentTest, RegisterWritesTheRowThroughTheRegistrysOwnSchema) {
    const std::string before = format_now();
    // Nothing has made the owlery yet, so registering has to create the directory as well as the
    // file.
    ASSERT_STORE_OK(register_agent("render-owl", "127.0.0.1:41234"));
    const std::string after = format_now();

    SqliteProbe probe(registry(), SQLITE_OPEN_READONLY);
    std::string expected_schema = test::AGENTS_TABLE_SQL;
    // SQLite keeps the statement in sqlite_master without these 14 characters, the rest as it was
    // written.
    expected_schema.erase(expected_schema.find("IF NOT EXISTS "), 14);
    EXPECT_EQ(probe.text("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'agents'"), expected_schema);
    EXPECT_EQ(probe.text("PRAGMA journal_mode"), "wal");
    // No pid was given, so the row holds that of this process. typeof shows how SQLite stored the
    // values, which the text of the row would hide.
    EXPECT_EQ(probe.rows("SELECT id, address, pid, typeof(pid), typeof(started) FROM agents"),
              (Rows{{"render-owl", "127.0.0.1:41234", std::to_string(platform::current_pid()), "integer", "text"}}));
    // The time text compares as bytes, as every time text of the home does.
    const std::string started = probe.text("SELECT started FROM agents");
    EXPECT_EQ(started.size(), 20u);
    // The stored time has whole seconds, so all three texts may well be equal.
    EXPECT_LE(before, started);
    EXPECT_LE(started, after);

    // The router reads it back.
    EXPECT_EQ(lookup_address("render-owl", owlery()), std::optional<std::string>("127.0.0.1:41234"));
    EXPECT_EQ(lookup_pid("render-owl", owlery()), std::optional<std::uint32_t>(platform::current_pid()));
}

TEST_F(RegistryAgentTest, StartedIsTheRfc3339TextOfTheGivenTime) {
    fs::create_directories(owlery());
    const Home home = Home::resolve();
    ASSERT_STORE_OK(
        register_agent_in(home, Perch::of(home, "render-owl").value(), "127.0.0.1:1", 7,
                          std::chrono::system_clock::time_point(A_MORNING + std::chrono::milliseconds(999))));
    SqliteProbe probe(registry(), SQLITE_OPEN_READONLY);
    EXPECT_EQ(probe.text("SELECT started FROM agents"), "2026-01-31T09:15:00Z");
}

TEST_F(RegistryAgentTest, RegisteringAgainReplacesOnlyThatIdsRow) {
    fs::create_directories(owlery());
    {
        // Rows another program wrote, in the agents' own table.
        SqliteProbe agents(registry());
        agents.exec(test::AGENTS_TABLE_SQL);
        // One unrelated id, and one that differs from the registered id only in case. Their
        // started values are no times at all, so a row that was rewritten would show it.
        agents.exec(
            "INSERT INTO agents VALUES ('other-owl', '127.0.0.1:2', 2, 'whenever'), "
            "('Render-Owl', '127.0.0.1:3', 3, 'then')");
    }
    ASSERT_STORE_OK(register_agent("render-owl", "127.0.0.1:1000", 10));
    // The second registration takes the place of the first, so one row with the new address and
    // pid is left.
    ASSERT_STORE_OK(register_agent("render-owl", "[::1]:2000", 20));

    EXPECT_EQ(rows(), (Rows{{"Render-Owl", "127.0.0.1:3", "3"},
                            {"other-owl", "127.0.0.1:2", "2"},
                            {"render-owl", "[::1]:2000", "20"}}));
    SqliteProbe probe(registry(), SQLITE_OPEN_READONLY);
    EXPECT_EQ(probe.text("SELECT started FROM agents WHERE id = 'other-owl'"), "whenever");
}

TEST_F(RegistryAgentTest, UnregisterRemovesTheRowOnlyWhileItHoldsThePidAndAddress) {
    struct Case {
        const char* name;
        std::uint32_t pid;
        std::optional<std::string_view> address;
        std::uint64_t removed;
    };
    const Case cases[] = {
        {"pid alone", 42, std::nullopt, 1},
        {"pid and address", 42, "127.0.0.1:1000", 1},
        {"another pid", 43, std::nullopt, 0},
        {"another address", 42, "127.0.0.1:1001", 0},
        {"address of another form", 42, "127.0.0.1:01000", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh home for each case, used in place of the fixture's, so no case sees the rows of
        // the one before.
        const test::TempHome home;
        ASSERT_STORE_OK(register_agent("render-owl", "127.0.0.1:1000", 42));
        // Shares pid and address with the first row, so only the id keeps it from being removed
        // too.
        ASSERT_STORE_OK(register_agent("other-owl", "127.0.0.1:1000", 42));
        const StoreResult<std::uint64_t> removed = unregister_agent("render-owl", c.pid, c.address);
        ASSERT_STORE_OK(removed);
        EXPECT_EQ(removed.value(), c.removed);
        // The row must be gone exactly when the call reported one removed.
        EXPECT_EQ(lookup_pid("render-owl", home.path() / "owlery").has_value(), c.removed == 0);
        EXPECT_EQ(lookup_pid("other-owl", home.path() / "owlery"), std::optional<std::uint32_t>(42));
    }
}

TEST_F(RegistryAgentTest, ANewerRegistrationOfTheSameIdSurvivesTheOlderOnesUnregister) {
    // Another listener of this process took the id over on a new port; then another process.
    ASSERT_STORE_OK(register_agent("render-owl", "127.0.0.1:1000", 42));
    ASSERT_STORE_OK(register_agent("render-owl", "127.0.0.1:2000", 42));
    // The pid still matches, as both listeners belong to one process; only the address tells the
    // older registration from the newer.
    const StoreResult<std::uint64_t> first = unregister_agent("render-owl", 42, "127.0.0.1:1000");
    ASSERT_STORE_OK(first);
    EXPECT_EQ(first.value(), 0u);
    ASSERT_STORE_OK(register_agent("render-owl", "127.0.0.1:3000", 43));
    // Without an address the pid decides alone, and the row now holds 43.
    const StoreResult<std::uint64_t> second = unregister_agent("render-owl", 42);
    ASSERT_STORE_OK(second);
    EXPECT_EQ(second.value(), 0u);
    EXPECT_EQ(rows(), (Rows{{"render-owl", "127.0.0.1:3000", "43"}}));
}

TEST_F(RegistryAgentTest, UnregisterWithoutARegistryCreatesNothing) {
    const StoreResult<std::uint64_t> removed = unregister_agent("render-owl", 42);
    ASSERT_STORE_OK(removed);
    EXPECT_EQ(removed.value(), 0u);
    // Not even the owlery directory was made: having nothing to remove is a success that leaves no
    // trace.
    EXPECT_TRUE(fs::is_empty(home()));

    // Nor when the home itself is missing.
    const test::ScopedEnv gone("QOR_HOME", (home() / "missing").string());
    ASSERT_STORE_OK(unregister_agent("render-owl", 42));
    EXPECT_FALSE(fs::exists(home() / "missing"));
}

TEST_F(RegistryAgentTest, UnsafeIdsAreRefusedBeforeAnythingIsTouched) {
    for (const char* id : {"", "..", "../x", "a/b", "..-w1", "..-vantil"}) {
        SCOPED_TRACE(std::string("id ") + id);
        const StoreResult<> registered = register_agent(id, "127.0.0.1:1");
        ASSERT_FALSE(registered);
        EXPECT_EQ(registered.error().kind, StoreError::Kind::UnsafeId) << registered.error().describe();
        const StoreResult<std::uint64_t> removed = unregister_agent(id, 1);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().kind, StoreError::Kind::UnsafeId);
    }
    EXPECT_TRUE(fs::is_empty(home()));
}

TEST_F(RegistryAgentTest, AForeignRegistryFileFailsAndKeepsItsContent) {
    fs::create_directories(owlery());
    // An SQLite file starts with a fixed header, which these bytes are not, so SQLite reports that
    // the file is no database.
    const std::string content(4096, '#');
    test::write_file(registry(), content);

    const StoreResult<> registered = register_agent("render-owl", "127.0.0.1:1");
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error().sqlite_primary, SQLITE_NOTADB) << registered.error().describe();
    const StoreResult<std::uint64_t> removed = unregister_agent("render-owl", 1);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().sqlite_primary, SQLITE_NOTADB);
    // Neither call may replace or repair a file it cannot read, since it could be somebody's data.
    EXPECT_EQ(test::read_file(registry()), content);
}

}  // namespace
}  // namespace qor
