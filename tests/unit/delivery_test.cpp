// The delivery router end to end: registry rows written as an agent writes them, real
// loopback listeners, real child processes for dead pids, and the spool read back with SQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <qor/delivery.h>
#include <qor/registry.h>
#include <qor/spool.h>

#include "platform/platform.h"
#include "support/loopback_peer.h"
#include "support/store_schemas.h"
#include "support/test_support.h"
#include "unit/sqlite_probe.h"

namespace qor {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test::dead_pid;
using test::LoopbackFamily;
using test::LoopbackSocket;

// One home per test with an owlery in which rows are registered as an agent would.
class DeliveryRouter : public ::testing::Test {
protected:
    std::filesystem::path owlery() const { return home_.path() / "owlery"; }
    std::filesystem::path perch(const std::string& owl_id) const { return owlery() / owl_id; }

    // Registers owl_id with the address text and pid_sql, an SQL expression for the pid
    // column, so that negative, oversized and text values can be stored as they are.
    void register_agent(const std::string& owl_id, const std::string& address, const std::string& pid_sql) {
        insert_agent("?2", pid_sql, {owl_id, address});
    }
    void register_agent(const std::string& owl_id, const std::string& address, std::uint32_t pid) {
        register_agent(owl_id, address, std::to_string(pid));
    }
    // The same with an SQL expression for the address too, for values that are not text.
    void register_agent_sql(const std::string& owl_id, const std::string& address_sql, const std::string& pid_sql) {
        insert_agent(address_sql, pid_sql, {owl_id});
    }
    // A row as an agent writes it, with ?1 the id: the registry created as the library does
    // when missing.
    void insert_agent(const std::string& address_sql, const std::string& pid_sql,
                      const std::vector<std::string>& bound) {
        std::filesystem::create_directories(owlery());
        test::SqliteProbe registry(owlery() / REGISTRY_FILE_NAME);
        ASSERT_TRUE(registry.is_open());
        registry.exec("PRAGMA journal_mode=WAL");
        registry.exec(test::AGENTS_TABLE_SQL);
        registry.rows("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, " + address_sql + ", " +
                          pid_sql + ", '2024-06-11T09:30:00Z')",
                      bound);
    }

    // Delivers through the reporting router, which must not fail.
    DeliveryReport deliver(const std::string& owl_id, const std::string& sender, const std::string& body) {
        Result<DeliveryReport, DeliveryFailure> report = deliver_message_reporting(owl_id, sender, body);
        if (!report) {
            ADD_FAILURE() << "deliver_message_reporting failed: " << report.error().describe();
            return {};
        }
        return std::move(report).value();
    }

    bool is_registered(const std::string& owl_id) const {
        test::SqliteProbe registry(owlery() / REGISTRY_FILE_NAME, SQLITE_OPEN_READONLY);
        return registry.integer("SELECT count(*) FROM agents WHERE id = ?1", {owl_id}) == 1;
    }

    struct SpoolRow {
        std::string from_id;
        std::string body;
        bool operator==(const SpoolRow&) const = default;
    };
    friend std::ostream& operator<<(std::ostream& out, const SpoolRow& row) {
        return out << "{from_id \"" << row.from_id << "\", body of " << row.body.size() << " bytes}";
    }

    // The rows of the agent's spool in order; none when there is no spool.
    std::vector<SpoolRow> spool_rows(const std::string& owl_id) const {
        std::vector<SpoolRow> rows;
        const auto path = perch(owl_id) / SPOOL_FILE_NAME;
        if (!std::filesystem::exists(path)) return rows;
        test::SqliteProbe spool(path, SQLITE_OPEN_READONLY);
        for (const auto& row : spool.rows("SELECT from_id, body FROM messages ORDER BY id"))
            rows.push_back({row[0].value_or(""), row[1].value_or("")});
        return rows;
    }

    bool has_marker(const std::string& owl_id) const {
        return std::filesystem::exists(perch(owl_id) / HAS_MESSAGES_MARKER);
    }

    // Expects exactly this one message in the agent's spool, flagged by the marker.
    void expect_spooled_once(const std::string& owl_id, const std::string& sender, const std::string& body) const {
        const std::vector<SpoolRow> expected{{sender, body}};
        EXPECT_EQ(spool_rows(owl_id), expected);
        EXPECT_TRUE(has_marker(owl_id));
    }

    void expect_nothing_spooled(const std::string& owl_id) const {
        EXPECT_FALSE(std::filesystem::exists(perch(owl_id) / SPOOL_FILE_NAME));
        EXPECT_FALSE(has_marker(owl_id));
    }

    test::TempHome home_;
};

TEST_F(DeliveryRouter, WithoutARegistrySpoolsAndCreatesTheRegistry) {
    deliver_message("render-owl", "vantil-sync-prompt", "hello");
    EXPECT_TRUE(std::filesystem::is_regular_file(owlery() / ".registry"));
    expect_spooled_once("render-owl", "vantil-sync-prompt", "hello");
}

TEST_F(DeliveryRouter, SpoolsAnEmptySenderAsIs) {
    deliver_message("render-owl", "", "body only");
    expect_spooled_once("render-owl", "", "body only");
}

// A live send to each form of loopback address that a registry row can hold.
struct LiveCase {
    const char* name;
    LoopbackFamily listener_family;
    bool mapped;  // register the IPv4 listener as ::ffff:127.0.0.1
    std::string sender;
    std::string body;
};

void PrintTo(const LiveCase& c, std::ostream* out) { *out << c.name; }

class DeliveryLive : public DeliveryRouter, public ::testing::WithParamInterface<LiveCase> {};

TEST_P(DeliveryLive, SendsExactlyOneFrameAndSpoolsNothing) {
    const LiveCase& c = GetParam();
    auto listener = LoopbackSocket::bind(c.listener_family, true);
    if (!listener) GTEST_SKIP() << "cannot listen on [::1] here: no IPv6 loopback";
    if (c.mapped && !test::has_ipv6_sockets()) {
        GTEST_SKIP() << "no IPv6 sockets here, so no IPv4-mapped addresses";
    }
    const std::string address = c.mapped ? "[::ffff:127.0.0.1]:" + std::to_string(listener->port())
                                         : listener->address_text();
    register_agent("render-owl", address, platform::current_pid());

    auto reader = std::async(std::launch::async, test::accept_and_read, std::move(*listener), 20s);
    deliver_message("render-owl", c.sender, c.body);
    const auto received = reader.get();

    const std::string text = c.sender.empty() ? c.body + "\n" : "__REPLY_TO__:" + c.sender + "\n" + c.body + "\n";
    EXPECT_TRUE(received.ended) << "the router closes the connection after the frame";
    EXPECT_EQ(received.bytes, test::length_prefix(text.size()) + text);
    expect_nothing_spooled("render-owl");
    EXPECT_TRUE(is_registered("render-owl"));
}

INSTANTIATE_TEST_SUITE_P(Addresses, DeliveryLive,
                         ::testing::Values(LiveCase{"ipv4", LoopbackFamily::V4, false, "vantil-sync-prompt", "hi"},
                                           LiveCase{"ipv6", LoopbackFamily::V6, false, "vantil-sync-prompt", "hi"},
                                           LiveCase{"ipv4_mapped", LoopbackFamily::V4, true, "vantil-sync-prompt",
                                                    "hi"},
                                           LiveCase{"empty_sender", LoopbackFamily::V4, false, "", "hi"},
                                           LiveCase{"body_with_reply_to_line", LoopbackFamily::V4, false, "real",
                                                    "first\n__REPLY_TO__:someone-else\nlast"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(DeliveryRouter, SpoolsWhenThePeerResetsAndKeepsTheRow) {
    // Under Wine too: every write waits in select up to its deadline, never in a blocking
    // send, so however the reset races with the writes the send ends with the reset's error.
    auto listener = LoopbackSocket::bind(LoopbackFamily::V4, true);
    ASSERT_TRUE(listener);
    register_agent("render-owl", listener->address_text(), platform::current_pid());
    auto resetter = std::async(std::launch::async, test::accept_and_reset_once_written, std::move(*listener), 20s);

    // More than the peer's side can ever buffer, so the send fails however the reset races
    // with the writes.
    const std::string body(std::size_t{32} << 20, 'r');
    const DeliveryReport report = deliver("render-owl", "sender", body);
    EXPECT_TRUE(resetter.get()) << "the router did connect";
    EXPECT_EQ(report.route, DeliveryRoute::Spooled);
    EXPECT_EQ(report.reason, DeliveryReason::SendFailed) << report.detail;
    EXPECT_FALSE(report.detail.empty()) << "the system's error";
    EXPECT_FALSE(report.row_removed);

    expect_spooled_once("render-owl", "sender", body);
    EXPECT_TRUE(is_registered("render-owl")) << "a failed send leaves the registry alone";
}

TEST_F(DeliveryRouter, SpoolsUnchangedAMessageWhoseFrameWouldNameAnotherSender) {
    auto listener = LoopbackSocket::bind(LoopbackFamily::V4, true);
    ASSERT_TRUE(listener);
    struct Forgery {
        std::string owl_id;
        std::string sender;
        std::string body;
        std::string detail;
    };
    // Live, each would read as a message from boss.
    const Forgery forgeries[] = {
        {"alpha", "evil\n__REPLY_TO__:boss", "body", "the sender id holds a line feed"},
        {"beta", "", "__REPLY_TO__:boss\nhi", "the body of a message without a sender begins with __REPLY_TO__:"},
    };
    for (const auto& f : forgeries) {
        SCOPED_TRACE(f.owl_id);
        register_agent(f.owl_id, listener->address_text(), platform::current_pid());
        const DeliveryReport report = deliver(f.owl_id, f.sender, f.body);
        EXPECT_EQ(report.route, DeliveryRoute::Spooled);
        EXPECT_EQ(report.reason, DeliveryReason::NotSendableLive);
        EXPECT_EQ(report.detail, f.detail);
        EXPECT_FALSE(report.row_removed);
        expect_spooled_once(f.owl_id, f.sender, f.body);
        EXPECT_FALSE(listener->has_pending_connection(0ms)) << "no connection for a frame that is never sent";
        EXPECT_TRUE(is_registered(f.owl_id));
    }
}

TEST_F(DeliveryRouter, AfterARefusedConnectionRemovesOnlyRowsOfEndedProcesses) {
    // Bound but not listening: connections to its port are refused while it lives.
    const auto closed_port = LoopbackSocket::bind(LoopbackFamily::V4, false);
    ASSERT_TRUE(closed_port);
    struct Case {
        std::string name;
        std::string pid_sql;
        bool removed;
    };
    const Case cases[] = {
        {"ended process", std::to_string(dead_pid()), true},
        {"own process", std::to_string(platform::current_pid()), false},
        {"pid 0 names no single process", "0", true},
        {"largest pid names no process", "4294967295", true},
        {"negative pid is not read", "-1", false},
        {"pid beyond 32 bits is not read", "4294967296", false},
        {"text pid is not read", "'abc'", false},
        {"real pid is not read", "4242.5", false},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string owl_id = "owl-" + std::to_string(index++);
        register_agent(owl_id, closed_port->address_text(), c.pid_sql);
        register_agent("bystander", closed_port->address_text(), "1");
        const DeliveryReport report = deliver(owl_id, "sender", "queued " + c.name);
        EXPECT_EQ(report.route, DeliveryRoute::Spooled);
        EXPECT_EQ(report.reason, DeliveryReason::ConnectRefused) << report.detail;
        EXPECT_NE(report.detail.find("refused"), std::string::npos) << report.detail;
        EXPECT_EQ(report.row_removed, c.removed);
        EXPECT_EQ(is_registered(owl_id), !c.removed);
        EXPECT_TRUE(is_registered("bystander")) << "only the recipient's row may go";
        expect_spooled_once(owl_id, "sender", "queued " + c.name);
    }
}

TEST_F(DeliveryRouter, GivesUpOnAHangingConnectionAfterTheTimeLimit) {
    auto full = test::FullListener::make();
    if (!full) GTEST_SKIP() << "could not fill a listener's queue here, so connections do not hang";
    register_agent("render-owl", full->address_text(), platform::current_pid());

    const auto start = std::chrono::steady_clock::now();
    const DeliveryReport report = deliver("render-owl", "sender", "late");
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_GE(elapsed, 1500ms);
    EXPECT_LE(elapsed, 10s);
    EXPECT_EQ(report.reason, DeliveryReason::ConnectTimeout) << report.detail;
    EXPECT_FALSE(report.row_removed);
    expect_spooled_once("render-owl", "sender", "late");
    EXPECT_TRUE(is_registered("render-owl")) << "the process is alive";
}

TEST_F(DeliveryRouter, AfterAHangingConnectionRemovesTheRowOfAnEndedProcess) {
    auto full = test::FullListener::make();
    if (!full) GTEST_SKIP() << "could not fill a listener's queue here, so connections do not hang";
    register_agent("gone-owl", full->address_text(), dead_pid());

    const DeliveryReport report = deliver("gone-owl", "sender", "late");

    EXPECT_EQ(report.reason, DeliveryReason::ConnectTimeout) << report.detail;
    EXPECT_TRUE(report.row_removed);
    EXPECT_FALSE(is_registered("gone-owl"));
    expect_spooled_once("gone-owl", "sender", "late");
}

TEST_F(DeliveryRouter, SpoolsForAnAddressThatDoesNotParseAndKeepsTheRow) {
    // The listener must see no connection at all.
    auto listener = LoopbackSocket::bind(LoopbackFamily::V4, true);
    ASSERT_TRUE(listener);
    const std::string port = std::to_string(listener->port());
    struct Case {
        std::string address_sql;  // as an SQL expression, so that values other than text can be stored
        DeliveryReason reason;
        std::string detail;
    };
    const auto text = [](const std::string& address) { return "'" + address + "'"; };
    const Case cases[] = {
        {text("localhost:" + port), DeliveryReason::AddressUnparsable, "localhost:" + port},
        {text(" 127.0.0.1:" + port), DeliveryReason::AddressUnparsable, " 127.0.0.1:" + port},
        {text("127.0.0.1:" + port + " "), DeliveryReason::AddressUnparsable, "127.0.0.1:" + port + " "},
        {"'127.0.0.1:" + port + "' || char(10)", DeliveryReason::AddressUnparsable, "127.0.0.1:" + port + "\n"},
        {text("127.0.0.01:" + port), DeliveryReason::AddressUnparsable, "127.0.0.01:" + port},
        {text(""), DeliveryReason::AddressUnparsable, ""},
        // Not text: nothing to show.
        {"X'3132372e302e302e313a31'", DeliveryReason::AddressUnparsable, ""},
        {"CAST(X'ff' AS TEXT)", DeliveryReason::AddressUnparsable, ""},
    };
    const std::string ended = std::to_string(dead_pid());
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address_sql);
        const std::string owl_id = "owl-" + std::to_string(index++);
        register_agent_sql(owl_id, c.address_sql, ended);
        const DeliveryReport report = deliver(owl_id, "sender", "spooled");
        EXPECT_EQ(report.route, DeliveryRoute::Spooled);
        EXPECT_EQ(report.reason, c.reason);
        EXPECT_EQ(report.detail, c.detail);
        EXPECT_FALSE(report.row_removed);
        EXPECT_FALSE(listener->has_pending_connection(0ms)) << "nothing may connect";
        EXPECT_TRUE(is_registered(owl_id)) << "no liveness check for an address that is not used";
        expect_spooled_once(owl_id, "sender", "spooled");
    }
}

// A row naming another host is never connected to, but it is a row of this machine's
// registry all the same: the row of a process that is gone is pruned, that of a living one
// stays.
TEST_F(DeliveryRouter, ConnectsNowhereForAnotherHostAndPrunesTheRowOfAGoneProcess) {
    // "0.0.0.0" would reach this listener on Linux, but it is not a loopback address, so no
    // connection may come.
    auto listener = LoopbackSocket::bind(LoopbackFamily::V4, true);
    ASSERT_TRUE(listener);
    const std::string port = std::to_string(listener->port());
    // TEST-NET-1, a link-local address with its zone, every host, and an IPv6 address of
    // another host: refused by their texts alone, so nothing ever goes there.
    const std::string addresses[] = {"192.0.2.1:" + port, "[fe80::1%1]:" + port, "0.0.0.0:" + port, "[::2]:" + port};
    struct Process {
        const char* what;
        std::uint32_t pid;
        bool removed;
    };
    const std::uint32_t gone = dead_pid();
    const Process processes[] = {{"process gone", gone, true}, {"process alive", platform::current_pid(), false}};
    int index = 0;
    for (const std::string& address : addresses) {
        for (const Process& process : processes) {
            SCOPED_TRACE(address + ", " + process.what);
            const std::string owl_id = "owl-" + std::to_string(index++);
            register_agent(owl_id, address, process.pid);
            register_agent("bystander", address, gone);
            const DeliveryReport report = deliver(owl_id, "sender", "spooled");
            EXPECT_EQ(report.route, DeliveryRoute::Spooled);
            EXPECT_EQ(report.reason, DeliveryReason::NotLoopback);
            EXPECT_EQ(report.detail, address);
            EXPECT_EQ(report.row_removed, process.removed);
            EXPECT_EQ(is_registered(owl_id), !process.removed);
            EXPECT_TRUE(is_registered("bystander")) << "only the recipient's row may go";
            EXPECT_FALSE(listener->has_pending_connection(0ms)) << "nothing may connect";
            expect_spooled_once(owl_id, "sender", "spooled");
        }
    }
}

TEST_F(DeliveryRouter, CreatesNothingOutsideTheOwleryForAnUnsafeId) {
    // Flat, nested (a worker id whose parent is unsafe) and deeper escapes.
    deliver_message("../x", "sender", "body");
    deliver_message("../p-w1", "sender", "body");
    deliver_message("a/../../y", "sender", "body");
    EXPECT_FALSE(std::filesystem::exists(home_.path() / "x"));
    EXPECT_FALSE(std::filesystem::exists(home_.path() / "p"));
    EXPECT_FALSE(std::filesystem::exists(home_.path() / "y"));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path())) {
        const auto relative = entry.path().lexically_relative(home_.path());
        const std::string first = relative.begin()->string();
        EXPECT_EQ(first, "owlery") << relative;
        if (entry.path().parent_path() == owlery()) {
            EXPECT_EQ(entry.path().filename().string().rfind(".registry", 0), 0u) << relative;
        }
    }
}

TEST_F(DeliveryRouter, ReportsALiveDelivery) {
    auto listener = LoopbackSocket::bind(LoopbackFamily::V4, true);
    ASSERT_TRUE(listener);
    const std::string listener_address = listener->address_text();
    register_agent("render-owl", listener_address, platform::current_pid());
    auto reader = std::async(std::launch::async, test::accept_and_read, std::move(*listener), 20s);

    const Result<DeliveryReport, DeliveryFailure> report = deliver_message_reporting("render-owl", "sender", "hi");
    const auto received = reader.get();

    ASSERT_TRUE(report) << report.error().describe();
    EXPECT_EQ(report.value().route, DeliveryRoute::Live);
    EXPECT_EQ(report.value().reason, DeliveryReason::Live);
    EXPECT_EQ(report.value().detail, listener_address);
    EXPECT_FALSE(report.value().row_removed);
    const std::string text = "__REPLY_TO__:sender\nhi\n";
    EXPECT_EQ(received.bytes, test::length_prefix(text.size()) + text);
    expect_nothing_spooled("render-owl");
}

TEST_F(DeliveryRouter, ReportsAnIdWithoutARowAsNotRegistered) {
    for (const bool with_registry : {false, true}) {
        SCOPED_TRACE(with_registry ? "registry with other rows" : "no registry yet");
        if (with_registry) register_agent("other-owl", "127.0.0.1:1", "1");
        // Distinct perches also where the file system ignores case.
        const std::string owl_id = with_registry ? "unknown-owl" : "render-owl";
        const DeliveryReport report = deliver(owl_id, "sender", "queued");
        EXPECT_EQ(report.route, DeliveryRoute::Spooled);
        EXPECT_EQ(report.reason, DeliveryReason::NotRegistered);
        EXPECT_EQ(report.detail, "");
        EXPECT_FALSE(report.row_removed);
        expect_spooled_once(owl_id, "sender", "queued");
    }
}

TEST_F(DeliveryRouter, ReportsARegistryItCannotReadAndLeavesItAsItWas) {
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string in_detail;
        bool unchanged;  // the open gives up before it could change anything
    };
    const std::filesystem::path registry = owlery() / REGISTRY_FILE_NAME;
    const auto state_of = [](const std::filesystem::path& path) {
        return std::filesystem::is_directory(path) ? std::string("<dir>") : test::read_file(path);
    };
    const Case cases[] = {
        {"a file that is not a database", [&] { test::write_file(registry, std::string(8192, '#')); },
         "file is not a database", true},
        {"a table without the address column",
         [&] {
             test::SqliteProbe probe(registry);
             probe.exec("CREATE TABLE agents (id TEXT PRIMARY KEY, pid INTEGER NOT NULL)");
             probe.exec("INSERT INTO agents VALUES ('render-owl', " + std::to_string(dead_pid()) + ")");
         },
         "no such column: address", false},
        {"a directory in the registry's place", [&] { std::filesystem::create_directories(registry); },
         "unable to open", true},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(owlery());
        std::filesystem::create_directories(owlery());
        c.make();
        const std::string before = state_of(registry);
        const std::string owl_id = "render-owl";
        const DeliveryReport report = deliver(owl_id, "sender", "queued " + std::to_string(index++));
        EXPECT_EQ(report.route, DeliveryRoute::Spooled);
        EXPECT_EQ(report.reason, DeliveryReason::RegistryError);
        EXPECT_NE(report.detail.find(c.in_detail), std::string::npos) << report.detail;
        EXPECT_FALSE(report.row_removed);
        if (c.unchanged) {
            EXPECT_EQ(state_of(registry), before);
        }
        expect_spooled_once(owl_id, "sender", "queued " + std::to_string(index - 1));
    }
}

TEST_F(DeliveryRouter, ReportsTheSpoolsRefusal) {
    const Result<DeliveryReport, DeliveryFailure> unsafe = deliver_message_reporting("../x", "sender", "body");
    ASSERT_FALSE(unsafe);
    EXPECT_EQ(unsafe.error().spool_error.kind, StoreError::Kind::UnsafeId);
    EXPECT_FALSE(std::filesystem::exists(home_.path() / "x"));

    // A regular file where the perch should be: the spool cannot be opened under it.
    std::filesystem::create_directories(owlery());
    test::write_file(perch("blocked-owl"), "not a directory");
    const Result<DeliveryReport, DeliveryFailure> blocked = deliver_message_reporting("blocked-owl", "sender", "body");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().spool_error.kind, StoreError::Kind::Sqlite);
    EXPECT_EQ(test::read_file(perch("blocked-owl")), "not a directory");
}

// The bytes of the frame that carries this message live.
std::string frame_of(const std::string& sender, const std::string& body) {
    const std::string text = sender.empty() ? body + "\n" : "__REPLY_TO__:" + sender + "\n" + body + "\n";
    return test::length_prefix(text.size()) + text;
}

// A body of size bytes in a pattern that does not repeat at any socket buffer's size, so that
// a lost or doubled piece shows.
std::string patterned_body(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 23);
    return body;
}

// Reads connection as an agent that keeps reading, but slowly: at most burst bytes in each
// period, until the sender closes or timeout has passed.
test::Received read_paced(const test::SocketFd& connection, std::size_t burst, std::chrono::milliseconds period,
                          std::chrono::milliseconds timeout) {
    test::Received received;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<char> buffer(burst);
    for (auto slot = std::chrono::steady_clock::now(); slot < deadline; slot += period) {
        const auto slot_end = std::min(slot + period, deadline);
        std::size_t taken = 0;
        while (taken < burst) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(slot_end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !test::wait_for(connection.get(), POLLIN, left)) break;
            const auto got = ::recv(connection.get(), buffer.data(), static_cast<int>(burst - taken), 0);
            if (got == 0) {
                received.ended = true;
                return received;
            }
            if (got < 0) {
                if (test::interrupted()) continue;
                return received;
            }
            received.bytes.append(buffer.data(), static_cast<std::size_t>(got));
            taken += static_cast<std::size_t>(got);
        }
        std::this_thread::sleep_until(slot_end);
    }
    return received;
}

// The live write's time limits, each of which takes more than 5 s to show.
class DeliveryRouterSlow : public DeliveryRouter {};

TEST_F(DeliveryRouterSlow, SpoolsAMessageThatAPeerWhichNeverReadsStopsTaking) {
    auto listener = LoopbackSocket::bind(LoopbackFamily::V4, true);
    ASSERT_TRUE(listener);
    register_agent("stuck-owl", listener->address_text(), platform::current_pid());
    // The agent accepts the connection and then never reads from it.
    auto accepted = std::async(std::launch::async, [&listener] { return listener->accept(20s); });

    // Far more than the socket buffers of both sides hold, so the connection stops taking bytes.
    const std::string body = patterned_body(std::size_t{32} << 20);
    const auto start = std::chrono::steady_clock::now();
    const DeliveryReport report = deliver("stuck-owl", "sender", body);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(report.route, DeliveryRoute::Spooled);
    EXPECT_EQ(report.reason, DeliveryReason::SendStalled) << report.detail;
    EXPECT_FALSE(report.row_removed);
    EXPECT_GE(elapsed, 4s) << "gave up before the connection had stalled for its limit";
    EXPECT_LT(elapsed, 20s);
    expect_spooled_once("stuck-owl", "sender", body);
    EXPECT_TRUE(is_registered("stuck-owl")) << "a failed send leaves the registry alone";

    // When the agent reads at last it finds a frame cut short, then the end of the connection.
    const test::SocketFd connection = accepted.get();
    ASSERT_TRUE(connection.valid());
    const test::Received received = test::read_until_closed(connection, 20s);
    const std::string frame = frame_of("sender", body);
    EXPECT_TRUE(received.ended);
    EXPECT_LT(received.bytes.size(), frame.size());
    EXPECT_TRUE(frame.compare(0, received.bytes.size(), received.bytes) == 0) << "not the frame's first bytes";
}

TEST_F(DeliveryRouterSlow, DeliversLiveToAnAgentThatReadsSlowlyButSteadily) {
    auto listener = LoopbackSocket::bind(LoopbackFamily::V4, true);
    ASSERT_TRUE(listener);
    register_agent("slow-owl", listener->address_text(), platform::current_pid());
    // 4 MiB/s: 64 MiB take the agent about 16 s, far longer than the stall limit, but every
    // moment it takes some.
    auto reader = std::async(std::launch::async, [&listener] {
        const test::SocketFd connection = listener->accept(20s);
        if (!connection.valid()) return test::Received{};
        return read_paced(connection, std::size_t{512} << 10, 125ms, 120s);
    });

    const std::string body = patterned_body(std::size_t{64} << 20);
    const DeliveryReport report = deliver("slow-owl", "sender", body);
    const test::Received received = reader.get();

    EXPECT_EQ(report.route, DeliveryRoute::Live);
    EXPECT_TRUE(received.ended);
    EXPECT_TRUE(received.bytes == frame_of("sender", body)) << "received " << received.bytes.size() << " bytes";
    expect_nothing_spooled("slow-owl");
}

TEST_F(DeliveryRouterSlow, SpoolsAMessageWhoseWriteFallsBelowTheRateFloor) {
    // The floor is the framing's own arithmetic over the platform's waits, which the other two
    // tests here and the Windows network tests prove under Wine; this half minute would only
    // crowd the one time limit that the whole executable has there.
    if (test::running_under_wine()) GTEST_SKIP() << "the rate floor is proven on the native build";
    auto listener = LoopbackSocket::bind(LoopbackFamily::V4, true);
    ASSERT_TRUE(listener);
    register_agent("dawdling-owl", listener->address_text(), platform::current_pid());
    // 448 KiB/s in small steps: the connection never stalls, but 16 MiB would take it over
    // 30 s, past the 5 s + 16 s that a write of this size is given. Its receive buffer is
    // kept small so that the buffers on the way cannot take the message whole.
    auto reader = std::async(std::launch::async, [&listener] {
        const test::SocketFd connection = listener->accept(20s);
        if (!connection.valid()) return test::Received{};
        const int receive_buffer = 64 << 10;
        ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer),
                     sizeof receive_buffer);
        return read_paced(connection, std::size_t{56} << 10, 125ms, 90s);
    });

    const std::string body = patterned_body(std::size_t{16} << 20);
    const auto start = std::chrono::steady_clock::now();
    const DeliveryReport report = deliver("dawdling-owl", "sender", body);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const test::Received received = reader.get();

    EXPECT_EQ(report.route, DeliveryRoute::Spooled);
    EXPECT_EQ(report.reason, DeliveryReason::SendStalled) << "the rate floor is the same time limit";
    EXPECT_LT(elapsed, 60s);
    expect_spooled_once("dawdling-owl", "sender", body);
    EXPECT_TRUE(received.ended);
    EXPECT_LT(received.bytes.size(), frame_of("sender", body).size()) << "the agent read the whole frame";
}

TEST(DeliveryProcessAlive, TellsRunningFromEndedProcesses) {
    EXPECT_TRUE(is_process_alive(platform::current_pid()));
    EXPECT_FALSE(is_process_alive(dead_pid()));
    EXPECT_FALSE(is_process_alive(0));
    EXPECT_FALSE(is_process_alive(4294967295U)) << "would be kill(-1) if cast blindly";
    EXPECT_FALSE(is_process_alive(2147483648U)) << "would be a negative pid_t";
    EXPECT_FALSE(is_process_alive(2147483647U)) << "beyond any pid the system hands out";
}

}  // namespace
}  // namespace qor
