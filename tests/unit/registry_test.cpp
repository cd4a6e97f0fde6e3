#include "common/registry_internal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/store_schemas.h"
#include "support/test_support.h"
#include "unit/sqlite_probe.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using test::SqliteProbe;

// The table's creation text as the agents' side writes it.
const std::string CREATE_AGENTS = test::AGENTS_TABLE_SQL;

// An owlery directory of its own for each test; rows are written as the agents write them,
// through a separate connection.
class RegistryStore : public ::testing::Test {
protected:
    const fs::path& owlery() const { return dir_.path(); }
    fs::path registry() const { return owlery() / ".registry"; }

    // The values are pasted into the statement as SQL, so a test can pass expressions such as
    // X'00' or a CAST. The probe closes on return, before the registry's code opens the file.
    void add_rows(const std::string& values) {
        SqliteProbe agents(registry());
        agents.exec(CREATE_AGENTS);
        agents.exec("INSERT INTO agents (id, address, pid, started) VALUES " + values);
    }

private:
    test::TempDir dir_;
};

TEST_F(RegistryStore, FirstLookupCreatesTheEmptyTable) {
    // Pins the length of the shared creation text, so that a change to it cannot slip through the
    // comparison below, which uses the same text.
    ASSERT_EQ(CREATE_AGENTS.size(), 181u);
    // Even a lookup that finds nothing goes through the open sequence, and that creates the file
    // and the table.
    EXPECT_EQ(lookup_address("render-owl", owlery()), std::nullopt);

    SqliteProbe probe(registry());
    std::string expected = CREATE_AGENTS;
    // SQLite stores the statement without these 14 characters.
    expected.erase(expected.find("IF NOT EXISTS "), 14);
    EXPECT_EQ(probe.text("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'agents'"), expected);
    EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM agents"), 0);
    EXPECT_EQ(probe.text("PRAGMA journal_mode"), "wal");
}

TEST_F(RegistryStore, LookupsFindTheRowOfTheExactId) {
    add_rows("('render-owl', '127.0.0.1:41234', 4242, '2026-05-27 00:00:00 PDT')");

    EXPECT_EQ(lookup_address("render-owl", owlery()), std::optional<std::string>("127.0.0.1:41234"));
    EXPECT_EQ(lookup_pid("render-owl", owlery()), std::optional<std::uint32_t>(4242));
    EXPECT_EQ(lookup_address("Render-Owl", owlery()), std::nullopt);
    EXPECT_EQ(lookup_pid("Render-Owl", owlery()), std::nullopt);
    EXPECT_EQ(lookup_address("render-owl ", owlery()), std::nullopt);
    // The id has to reach SQLite as a value. Pasted into the statement, this one would make the
    // condition true for the row and return its address.
    EXPECT_EQ(lookup_address("render-owl' OR '1'='1", owlery()), std::nullopt);
}

TEST_F(RegistryStore, PidIsReadOnlyWhenItFitsAnUnsigned32BitInteger) {
    struct Case {
        const char* stored;
        std::optional<std::uint32_t> expected;
    };
    // Integer affinity turns 4242.0 and '4242' into integers, while 4242.5 and 1e300 stay floating
    // point, and other text and blobs keep their type. The wide integers catch a plain cast to 32
    // bits: 4294967296 would become 0 and 9223372036854775807 would become 4294967295.
    const Case cases[] = {
        {"0", 0u},
        {"4294967295", 4294967295u},
        {"'4242'", 4242u},  // integer affinity stores numeric text as an integer
        {"4242.0", 4242u},
        {"-1", std::nullopt},
        {"4294967296", std::nullopt},
        {"-4294967296", std::nullopt},
        {"9223372036854775807", std::nullopt},
        {"4242.5", std::nullopt},
        {"'abc'", std::nullopt},
        {"'4242abc'", std::nullopt},
        {"X'01'", std::nullopt},
        {"1e300", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("pid ") + c.stored);
        // A directory for each case, since every case inserts the same id.
        const test::TempDir dir;
        {
            SqliteProbe agents(dir.path() / ".registry");
            agents.exec(CREATE_AGENTS);
            agents.exec(std::string("INSERT INTO agents VALUES ('owl', '127.0.0.1:1', ") + c.stored + ", 'now')");
        }
        EXPECT_EQ(lookup_pid("owl", dir.path()), c.expected);
    }
}

TEST_F(RegistryStore, AddressIsReturnedAsStoredOnlyWhenItIsUtf8Text) {
    // Text affinity converts numbers but leaves blobs as they are. The cast makes a value of type
    // text whose single byte E9 is not valid UTF-8.
    add_rows(
        "('blanks', '  127.0.0.1:41234 ', 1, 's'), "
        "('number', 41234, 1, 's'), "
        "('blob', X'3132372E302E302E313A31', 1, 's'), "
        "('latin1', CAST(X'E9' AS TEXT), 1, 's'), "
        "('accent', '\xc3\xa9', 1, 's'), "
        "('empty', '', 1, 's')");

    // Blanks are kept: the lookup returns what is stored and leaves its form to the caller.
    EXPECT_EQ(lookup_address("blanks", owlery()), std::optional<std::string>("  127.0.0.1:41234 "));
    // Text affinity turned the number into the text 41234.
    EXPECT_EQ(lookup_address("number", owlery()), std::optional<std::string>("41234"));
    // Refused for its storage type, whatever its bytes would spell.
    EXPECT_EQ(lookup_address("blob", owlery()), std::nullopt);
    EXPECT_EQ(lookup_address("latin1", owlery()), std::nullopt);
    EXPECT_EQ(lookup_address("accent", owlery()), std::optional<std::string>("\xc3\xa9"));
    // An empty address is still a value, unlike nullopt for a missing row.
    EXPECT_EQ(lookup_address("empty", owlery()), std::optional<std::string>(""));
}

TEST_F(RegistryStore, RemoveAgentDeletesExactlyThatRow) {
    add_rows("('render-owl', '127.0.0.1:1', 1, 's'), ('other-owl', '127.0.0.1:2', 2, 's')");

    // Removing an id that has no row succeeds, and so does the next call, whose id differs from a
    // stored one only in case; neither may touch a row.
    ASSERT_STORE_OK(remove_agent("absent-owl", owlery()));
    ASSERT_STORE_OK(remove_agent("Render-Owl", owlery()));
    ASSERT_STORE_OK(remove_agent("render-owl", owlery()));

    SqliteProbe probe(registry());
    EXPECT_EQ(probe.rows("SELECT id, address, pid FROM agents"),
              (std::vector<std::vector<std::optional<std::string>>>{{"other-owl", "127.0.0.1:2", "2"}}));
}

// The delete of a row that was judged stale: it goes only while the row still holds both values
// that were read, compared byte for byte; another agent's row, or a row of another id, stays.
TEST_F(RegistryStore, RemoveAgentIfUnchangedDeletesOnlyTheRowAsItWasRead) {
    struct Case {
        const char* what;
        const char* owl_id;
        std::uint32_t pid;
        std::string address;
        std::uint64_t removed;
    };
    const Case cases[] = {
        {"the row as read", "render-owl", 4242, "127.0.0.1:41234", 1},
        {"registered again by another process", "render-owl", 4243, "127.0.0.1:41234", 0},
        {"registered again at another port", "render-owl", 4242, "127.0.0.1:41235", 0},
        {"an address with a blank after it", "render-owl", 4242, "127.0.0.1:41234 ", 0},
        {"the address of another spelling", "render-owl", 4242, "[::ffff:127.0.0.1]:41234", 0},
        {"an id that differs in case", "Render-Owl", 4242, "127.0.0.1:41234", 0},
        {"an id without a row", "absent-owl", 4242, "127.0.0.1:41234", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            SqliteProbe agents(registry());
            agents.exec(CREATE_AGENTS);
            agents.exec("DELETE FROM agents");
        }
        // The pid 4242 + 2^32 would read as no pid at all; it must not match 4242 either.
        add_rows(
            "('render-owl', '127.0.0.1:41234', 4242, 's'), ('other-owl', '127.0.0.1:41234', 4242, 's'), "
            "('wide-owl', '127.0.0.1:41234', 4294971538, 's')");

        const StoreResult<std::uint64_t> removed = remove_agent_if_unchanged(c.owl_id, owlery(), c.pid, c.address);
        ASSERT_STORE_OK(removed);
        EXPECT_EQ(removed.value(), c.removed);
        const StoreResult<std::uint64_t> wide = remove_agent_if_unchanged("wide-owl", owlery(), 4242,
                                                                          "127.0.0.1:41234");
        ASSERT_STORE_OK(wide);
        EXPECT_EQ(wide.value(), 0u);

        SqliteProbe probe(registry());
        EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM agents WHERE id = 'render-owl'"),
                  1 - static_cast<int>(c.removed));
        EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM agents WHERE id IN ('other-owl', 'wide-owl')"), 2);
    }
}

TEST_F(RegistryStore, RemoveAgentIfUnchangedFailsOnAForeignFileAndLeavesIt) {
    const std::string content(8192, '#');
    test::write_file(registry(), content);
    const StoreResult<std::uint64_t> removed = remove_agent_if_unchanged("render-owl", owlery(), 4242, "127.0.0.1:1");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().sqlite_primary, SQLITE_NOTADB) << removed.error().describe();
    EXPECT_EQ(test::read_file(registry()), content);
}

TEST_F(RegistryStore, ExistingRegistryAndRowsAreLeftAsTheyAre) {
    // Written by the agents' side in the default rollback journal.
    add_rows("('render-owl', '127.0.0.1:41234', 4242, 'then')");
    // Opened twice, since the sequence runs on every call and must change nothing when it is
    // repeated.
    ASSERT_STORE_OK(open_registry(owlery()));
    ASSERT_STORE_OK(open_registry(owlery()));

    SqliteProbe probe(registry());
    EXPECT_EQ(probe.rows("SELECT id, address, pid, started FROM agents"),
              (std::vector<std::vector<std::optional<std::string>>>{
                  {"render-owl", "127.0.0.1:41234", "4242", "then"}}));
    EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM sqlite_master"), 2);  // the table and its key index
    // The journal mode is what opening does change: it is stored in the file, so this later
    // connection sees it.
    EXPECT_EQ(probe.text("PRAGMA journal_mode"), "wal");
}

TEST_F(RegistryStore, ForeignFileFailsEveryOperationAndStaysUnchanged) {
    // Not an SQLite file, as it lacks the header. Opening has to report that and must not start a
    // new database over it.
    const std::string content(8192, '#');
    test::write_file(registry(), content);

    const auto opened = open_registry(owlery());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, StoreError::Kind::Sqlite);
    EXPECT_EQ(opened.error().sqlite_primary, SQLITE_NOTADB) << opened.error().describe();
    // The lookups return no error, so to their callers an unreadable registry looks like an agent
    // that is not registered. remove_agent below does report it.
    EXPECT_EQ(lookup_address("render-owl", owlery()), std::nullopt);
    EXPECT_EQ(lookup_pid("render-owl", owlery()), std::nullopt);
    const StoreResult<> removed = remove_agent("render-owl", owlery());
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().sqlite_primary, SQLITE_NOTADB);
    EXPECT_EQ(test::read_file(registry()), content);
}

// The one read below both lookups keeps apart what they both answer with nothing.
TEST_F(RegistryStore, LookupAgentTellsAFailureFromNoRowFromTheStoredValue) {
    add_rows(
        "('render-owl', '127.0.0.1:41234', 4242, 's'), ('blob-owl', X'00ff', 'abc', 's'), "
        "('latin1-owl', CAST(X'e9' AS TEXT), 4294967296, 's')");

    // The answer has three layers: the result fails if the registry could not be read, the
    // optional inside is empty if there is no row, and the value carries its SQLite type.
    // registry_address and registry_pid then decide whether that value is acceptable.
    const auto address = lookup_agent("render-owl", owlery(), AgentColumn::Address);
    ASSERT_STORE_OK(address);
    ASSERT_TRUE(address.value());
    EXPECT_EQ(address.value()->type, SqliteType::Text);
    EXPECT_EQ(registry_address(*address.value()), std::optional<std::string>("127.0.0.1:41234"));
    const auto pid = lookup_agent("render-owl", owlery(), AgentColumn::Pid);
    ASSERT_STORE_OK(pid);
    ASSERT_TRUE(pid.value());
    EXPECT_EQ(registry_pid(*pid.value()), std::optional<std::uint32_t>(4242));

    // Rows whose values the lookups refuse are still rows.
    const auto blob = lookup_agent("blob-owl", owlery(), AgentColumn::Address);
    ASSERT_STORE_OK(blob);
    ASSERT_TRUE(blob.value());
    EXPECT_EQ(blob.value()->type, SqliteType::Blob);
    EXPECT_EQ(registry_address(*blob.value()), std::nullopt);
    // The column is declared as an integer, but SQLite keeps text that is no number as text.
    const auto text_pid = lookup_agent("blob-owl", owlery(), AgentColumn::Pid);
    ASSERT_STORE_OK(text_pid);
    ASSERT_TRUE(text_pid.value());
    EXPECT_EQ(registry_pid(*text_pid.value()), std::nullopt);
    const auto latin1 = lookup_agent("latin1-owl", owlery(), AgentColumn::Address);
    ASSERT_STORE_OK(latin1);
    ASSERT_TRUE(latin1.value());
    EXPECT_EQ(latin1.value()->type, SqliteType::Text);
    EXPECT_EQ(registry_address(*latin1.value()), std::nullopt) << "text that is not UTF-8";
    // 4294967296 is one more than 32 bits hold.
    const auto wide_pid = lookup_agent("latin1-owl", owlery(), AgentColumn::Pid);
    ASSERT_STORE_OK(wide_pid);
    ASSERT_TRUE(wide_pid.value());
    EXPECT_EQ(registry_pid(*wide_pid.value()), std::nullopt);

    const auto absent = lookup_agent("absent-owl", owlery(), AgentColumn::Address);
    ASSERT_STORE_OK(absent);
    // A successful result with an empty optional: the table was read and has no such row.
    EXPECT_FALSE(absent.value());

    // A registry whose table lacks the column fails the statement, not the open.
    const test::TempDir other;
    {
        // The open sequence creates the table only if it is missing, so this one with fewer
        // columns stays as it is and the open succeeds.
        SqliteProbe agents(other.path() / ".registry");
        agents.exec("CREATE TABLE agents (id TEXT PRIMARY KEY, pid INTEGER NOT NULL)");
        agents.exec("INSERT INTO agents VALUES ('render-owl', 4242)");
    }
    const auto no_column = lookup_agent("render-owl", other.path(), AgentColumn::Address);
    ASSERT_FALSE(no_column);
    EXPECT_EQ(no_column.error().sqlite_primary, SQLITE_ERROR) << no_column.error().describe();
    EXPECT_NE(no_column.error().message.find("no such column"), std::string::npos) << no_column.error().describe();
    // value_or turns a failure into an empty optional, so this holds only if the row was really
    // found. The column that exists can still be read.
    EXPECT_TRUE(lookup_agent("render-owl", other.path(), AgentColumn::Pid).value_or(std::nullopt));

    // The same path is no database any more, and the error code must tell that from the missing
    // column above.
    test::write_file(other.path() / ".registry", std::string(4096, '#'));
    const auto foreign = lookup_agent("render-owl", other.path(), AgentColumn::Pid);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().sqlite_primary, SQLITE_NOTADB) << foreign.error().describe();
}

TEST_F(RegistryStore, NoConnectionOutlivesItsCallOnAnyPath) {
    if (!test::can_count_descriptors()) GTEST_SKIP() << "no /proc/self/fd to count descriptors";
    // The second row holds values that both lookups refuse, so the path that finds a row and
    // rejects it is covered too.
    add_rows("('render-owl', '127.0.0.1:41234', 4242, 's'), ('blob-owl', X'00', 'x', 's')");
    const test::TempDir foreign;
    test::write_file(foreign.path() / ".registry", std::string(4096, '#'));

    // Counted after the setup, whose own connection is closed by now.
    const std::size_t before = test::open_descriptor_count();
    // Repeated so that a leak adds up: one descriptor left by any of these calls would make 20.
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(lookup_address("render-owl", owlery()));
        EXPECT_TRUE(lookup_pid("render-owl", owlery()));
        EXPECT_FALSE(lookup_address("blob-owl", owlery()));
        EXPECT_FALSE(lookup_pid("blob-owl", owlery()));
        EXPECT_FALSE(lookup_pid("absent-owl", owlery()));
        EXPECT_STORE_OK(remove_agent("absent-owl", owlery()));
        // SQLite usually hands out a connection even when opening goes wrong, so the failing paths
        // have one to close as well.
        EXPECT_FALSE(lookup_address("render-owl", foreign.path()));
        EXPECT_FALSE(remove_agent("render-owl", foreign.path()));
    }
    EXPECT_NO_DESCRIPTOR_LEFT(before);
}

TEST_F(RegistryStore, MissingOwleryIsAnErrorAndNothingIsCreated) {
    const fs::path missing = owlery() / "missing";
    const auto opened = open_registry(missing);
    ASSERT_FALSE(opened);
    // SQLite creates a missing file but not a missing directory, so the open fails.
    EXPECT_EQ(opened.error().sqlite_primary, SQLITE_CANTOPEN) << opened.error().describe();
    EXPECT_EQ(lookup_address("render-owl", missing), std::nullopt);
    EXPECT_EQ(lookup_pid("render-owl", missing), std::nullopt);
    EXPECT_FALSE(remove_agent("render-owl", missing));
    // A directory where the file should be is no database either.
    fs::create_directories(registry());
    // The path exists now, but as a directory, which SQLite cannot open as a file.
    EXPECT_FALSE(open_registry(owlery()));
    EXPECT_EQ(lookup_pid("render-owl", owlery()), std::nullopt);
    // None of the failed calls made the directory on the way.
    EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace qor
