// sync_prompt_render: the end-to-end scenarios of the sync offer. Each scenario points
// QOR_HOME at a private temporary home, makes one agent look alive there, stores a sync state,
// calls render_sync_prompt for that agent and then reads the agent's spool.db with its own SQL
// (never through the library) to count and inspect the messages from "vantil-sync-prompt".
//
// Thread safety: the scenarios all change the one process environment, so each holds
// TEST_LOCK from its first fixture step to the end of its clean-up.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <qor/fatal_error.h>
#include <qor/owlery.h>
#include <qor/sync_prompt.h>

#include "base/describe_error.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;
using qor::SyncPromptOutcome;
using qor::SyncState;

// Serialises the scenarios: while one holds it, QOR_HOME names that scenario's home. The one
// piece of global mutable state the project allows.
std::mutex TEST_LOCK;

constexpr const char* HOME_VARIABLE = "QOR_HOME";

// Ends the running scenario with message; gtest reports the exception as the test's failure,
// and the scenario's guards release what they hold on the way out.
[[noreturn]] void fail_fixture(const std::string& message) { throw std::runtime_error(message); }

// ---------------------------------------------------------------------------------------
// The scenario's home directory

// A fresh private directory (mkdtemp), removed with all its content when the owner goes;
// removal errors are ignored. Move-only.
class ScenarioDir {
public:
    // REQUIRES nothing. Fails the scenario when the directory cannot be made.
    static ScenarioDir create() {
        auto made = qor::platform::make_private_temp_dir("qor-sync-prompt-render-");
        if (!made) fail_fixture("cannot create a temporary home: " + qor::describe_error(made.error()));
        return ScenarioDir(std::move(made).value());
    }

    ScenarioDir(ScenarioDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    ScenarioDir& operator=(ScenarioDir&& other) noexcept {
        if (this != &other) {
            remove();
            path_ = std::exchange(other.path_, {});
        }
        return *this;
    }
    ScenarioDir(const ScenarioDir&) = delete;
    ScenarioDir& operator=(const ScenarioDir&) = delete;
    ~ScenarioDir() { remove(); }

    const fs::path& path() const noexcept { return path_; }

private:
    explicit ScenarioDir(fs::path path) noexcept : path_(std::move(path)) {}
    void remove() noexcept {
        if (path_.empty()) return;
        std::error_code ignored;
        fs::remove_all(path_, ignored);
        path_.clear();
    }

    fs::path path_;
};

// ---------------------------------------------------------------------------------------
// HomeEnvGuard and set_home

// Holds the raw value QOR_HOME had before set_home, or nothing when it was not set, and puts
// exactly that back when released: an unset variable is removed again, not set to "". Move-
// only; released once, by the owner that holds it last. A refused restore fails the test.
class HomeEnvGuard {
public:
    explicit HomeEnvGuard(std::optional<std::string> previous) noexcept : previous_(std::move(previous)) {}
    HomeEnvGuard(HomeEnvGuard&& other) noexcept
        : previous_(std::move(other.previous_)), armed_(std::exchange(other.armed_, false)) {}
    HomeEnvGuard& operator=(HomeEnvGuard&& other) noexcept {
        if (this != &other) {
            release();
            previous_ = std::move(other.previous_);
            armed_ = std::exchange(other.armed_, false);
        }
        return *this;
    }
    HomeEnvGuard(const HomeEnvGuard&) = delete;
    HomeEnvGuard& operator=(const HomeEnvGuard&) = delete;
    ~HomeEnvGuard() { release(); }

private:
    void release() noexcept {
        if (!armed_) return;
        armed_ = false;
        const auto restored = previous_ ? qor::platform::set_env(HOME_VARIABLE, *previous_)
                                        : qor::platform::unset_env(HOME_VARIABLE);
        // A destructor must not throw; a non-fatal failure still fails the test.
        if (!restored)
            ADD_FAILURE() << "cannot restore " << HOME_VARIABLE << ": " << qor::describe_error(restored.error());
    }

    std::optional<std::string> previous_;
    bool armed_ = true;
};

// Points QOR_HOME at home for as long as the returned guard lives. Fails the scenario, with
// nothing changed, when the system refuses the value.
[[nodiscard]] HomeEnvGuard set_home(const fs::path& home) {
    std::optional<std::string> previous;
    if (auto current = qor::platform::get_env(HOME_VARIABLE)) previous = std::move(current->text);
    const std::string value = home.string();
    if (const auto set = qor::platform::set_env(HOME_VARIABLE, value); !set)
        fail_fixture(std::string("cannot set ") + HOME_VARIABLE + " to " + value + ": " +
                     qor::describe_error(set.error()));
    return HomeEnvGuard(std::move(previous));
}

// ---------------------------------------------------------------------------------------
// Fixtures

// Makes content the whole content of path (created or truncated). Fails the scenario when any
// byte cannot be written.
void write_fixture_file(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) fail_fixture("cannot write " + path.string());
}

// Makes home / "owlery" / owl_id look like the perch of a running agent: an empty "ready"
// and a compact "info.json" naming this process. The path is built here, not asked of the
// library. Fails the scenario on any error.
void make_live_perch(const fs::path& home, std::string_view owl_id) {
    const fs::path perch = home / "owlery" / fs::path(std::string(owl_id));
    if (const auto created = qor::platform::create_directories(perch); !created)
        fail_fixture("cannot create the perch " + perch.string() + ": " + qor::describe_error(created.error()));
    write_fixture_file(perch / "ready", "");

    const std::uint32_t pid = qor::platform::current_pid();
    nlohmann::ordered_json info = nlohmann::ordered_json::object();
    info["owl_id"] = std::string(owl_id);
    info["started"] = "2026-05-27 00:00:00 PDT";
    info["pid"] = pid;
    info["parent_pid"] = pid;
    info["mode"] = "live";
    info["session_id"] = "test-session-live";
    info["state"] = "live";
    info["project_history"] = nlohmann::ordered_json::array();

    std::string text;
    try {
        text = info.dump();  // compact: no spaces, no line feed at the end
    } catch (const nlohmann::json::exception& error) {
        fail_fixture(std::string("cannot render info.json: ") + error.what());
    }
    write_fixture_file(perch / "info.json", text);
}

// Saves the default sync settings with the given state into the home QOR_HOME names, through
// the library. Fails the scenario with "write_sync_settings: " and the error's diagnostic.
void write_sync_settings(SyncState state) {
    qor::SyncSettings settings;
    settings.state = state;
    if (auto saved = qor::save_sync_settings(settings); !saved)
        fail_fixture("write_sync_settings: " + qor::describe_error(saved.error()));
}

// ---------------------------------------------------------------------------------------
// Probes: their own SQLite connection, their own SQL

struct ConnectionCloser {
    void operator()(sqlite3* connection) const noexcept { sqlite3_close_v2(connection); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

fs::path spool_path(const fs::path& home, std::string_view owl_id) {
    return home / "owlery" / fs::path(std::string(owl_id)) / "spool.db";
}

// The statement sql, stepped to its first row, on its own connection to the spool of owl_id;
// nothing when there is no spool file, it cannot be opened, or preparing or stepping fails.
// The file is never created. The connection lives as long as the returned statement needs
// it; both close together.
struct FirstRow {
    Connection connection;
    Statement statement;
};

std::optional<FirstRow> first_spool_row(const fs::path& home, std::string_view owl_id, const char* sql) {
    const fs::path path = spool_path(home, owl_id);
    std::error_code missing;
    if (!fs::exists(path, missing) || missing) return std::nullopt;

    sqlite3* raw_connection = nullptr;
    // No SQLITE_OPEN_CREATE: a spool that vanished meanwhile must not be made by a probe.
    const int opened = sqlite3_open_v2(path.string().c_str(), &raw_connection, SQLITE_OPEN_READWRITE, nullptr);
    // Owned before the result is looked at: a failed open can still hand back a handle.
    FirstRow row{Connection(raw_connection), Statement()};
    if (opened != SQLITE_OK) return std::nullopt;
    sqlite3_busy_timeout(row.connection.get(), 5000);

    sqlite3_stmt* raw_statement = nullptr;
    const int prepared = sqlite3_prepare_v2(row.connection.get(), sql, -1, &raw_statement, nullptr);
    row.statement.reset(raw_statement);
    if (prepared != SQLITE_OK || !row.statement) return std::nullopt;
    if (sqlite3_step(row.statement.get()) != SQLITE_ROW) return std::nullopt;
    return row;
}

// How many spool rows of owl_id come from "vantil-sync-prompt"; 0 on every failure.
std::int64_t spool_row_count(const fs::path& home, std::string_view owl_id) {
    const auto row = first_spool_row(home, owl_id,
                                     "SELECT COUNT(*) FROM messages WHERE from_id = 'vantil-sync-prompt'");
    if (!row) return 0;
    return sqlite3_column_int64(row->statement.get(), 0);
}

// The body of the latest spool row of owl_id from "vantil-sync-prompt"; nothing when there is
// none or on any failure.
std::optional<std::string> last_prompt_body(const fs::path& home, std::string_view owl_id) {
    const auto row = first_spool_row(
        home, owl_id, "SELECT body FROM messages WHERE from_id = 'vantil-sync-prompt' ORDER BY id DESC LIMIT 1");
    if (!row) return std::nullopt;
    const auto* text = sqlite3_column_text(row->statement.get(), 0);
    if (text == nullptr) return std::nullopt;
    const int size = sqlite3_column_bytes(row->statement.get(), 0);
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

// ---------------------------------------------------------------------------------------
// The test's own gh gate

// True when "gh --version" starts and ends with exit code 0. Waits without a time limit
// (unlike the library's probe); standard input is inherited, output goes to the null device.
bool gh_installed() {
    auto started = qor::platform::ChildProcess::spawn("gh", {"--version"}, qor::platform::StdinMode::Inherit);
    if (!started) return false;
    auto child = std::move(started).value();
    const auto exit_code = child.wait();
    return exit_code && exit_code.value() == 0;
}

// ---------------------------------------------------------------------------------------
// Scenarios

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The two scenarios whose state must never lead to an offer, with or without gh.
struct NothingDelivered {
    std::string_view owl_id;
    SyncState state;
    const char* outcome_message;
    const char* rows_message;
};

void run_nothing_delivered(const NothingDelivered& scenario) {
    const std::lock_guard hold(TEST_LOCK);
    const ScenarioDir home = ScenarioDir::create();
    const HomeEnvGuard home_env = set_home(home.path());
    make_live_perch(home.path(), scenario.owl_id);
    write_sync_settings(scenario.state);

    ASSERT_EQ(qor::render_sync_prompt(scenario.owl_id), SyncPromptOutcome::NotDelivered) << scenario.outcome_message;
    ASSERT_EQ(spool_row_count(home.path(), scenario.owl_id), std::int64_t{0}) << scenario.rows_message;
}

TEST(SyncPromptRender, declined_fixture_delivers_nothing) {
    run_nothing_delivered({"render-owl-declined", SyncState::Declined, "Declined must NOT deliver",
                           "Declined state must enqueue ZERO vantil-sync-prompt rows"});
}

TEST(SyncPromptRender, enabled_fixture_delivers_nothing) {
    run_nothing_delivered({"render-owl-enabled", SyncState::Enabled, "Enabled must NOT deliver",
                           "Enabled state must enqueue ZERO vantil-sync-prompt rows"});
}

TEST(SyncPromptRender, unset_fixture_delivers_one_envelope_to_perch_spool) {
    // The gate comes before the lock: without gh the offer can never be due, and there is
    // nothing to set up or clean.
    if (!gh_installed()) {
        std::cerr << "skip: gh not installed on test runner (Unset render path requires gh present)\n" << std::flush;
        return;
    }

    constexpr std::string_view owl_id = "render-owl";
    const std::lock_guard hold(TEST_LOCK);
    const ScenarioDir home = ScenarioDir::create();
    const HomeEnvGuard home_env = set_home(home.path());
    make_live_perch(home.path(), owl_id);
    write_sync_settings(SyncState::Unset);

    ASSERT_EQ(spool_row_count(home.path(), owl_id), std::int64_t{0})
        << "precondition: spool must be empty before delivery";
    ASSERT_EQ(qor::render_sync_prompt(owl_id), SyncPromptOutcome::Delivered) << "Unset + gh present must Deliver";
    ASSERT_EQ(spool_row_count(home.path(), owl_id), std::int64_t{1})
        << "exactly one vantil-sync-prompt spool row must land on the live perch";

    const std::optional<std::string> body = last_prompt_body(home.path(), owl_id);
    ASSERT_TRUE(body.has_value()) << "vantil-sync-prompt body must be present in the spool";
    ASSERT_TRUE(contains(*body, "<qor-vantil-sync-prompt>"))
        << "body must carry the <qor-vantil-sync-prompt> envelope; got: " << *body;
    ASSERT_TRUE(contains(*body, "<instructions>") && contains(*body, "</instructions>"))
        << "body must carry a self-contained <instructions> element; got: " << *body;
}

}  // namespace

// Hands the registered scenarios to GoogleTest; its result is the process's exit status.
int main(int argc, char** argv) {
    // Its skip line and GoogleTest's report in UTF-8 and LF, on a Windows console too.
    const qor::platform::Utf8StandardStreams streams;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
