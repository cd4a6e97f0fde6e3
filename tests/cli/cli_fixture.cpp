/*
 * Builds the homes that the command line tests run qor on, starts qor as another user and records
 * directory trees for comparison. The helpers that add rows first let the library create its
 * store, then write through a SqliteProbe, so a test can plant values the library itself might not
 * write. A test plants first, takes a snapshot, runs qor and compares, since changes made before
 * the snapshot do not count. Helpers that meet trouble record a test failure and return instead of
 * throwing, where they can.
 */
#include "cli/cli_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "cli/background_run.h"
#include "common/registry_internal.h"
#include "common/spool_internal.h"
#include "platform/platform.h"
#include "unit/sqlite_probe.h"

namespace qor::test {

// Unlike snapshot, this records permission bits and takes a link as a link, by its target, so a
// dangling or circular one can be recorded too.
TreeSnapshot exact_snapshot(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    TreeSnapshot tree;
    std::error_code error;
    // The error is tested before the iterator is used, and increment(error) reports through it
    // instead of throwing. The walk ends at the first error, which the check after the loop turns
    // into a failure.
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const fs::path& path = it->path();
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            ADD_FAILURE() << "cannot look at " << path;
            continue;
        }
        // The mask keeps the permission, set-id and sticky bits and drops the file type. The
        // number is printed in decimal, so mode 0600 reads as 384.
        const std::string mode = " mode " + std::to_string(info.st_mode & 07777);
        std::string& entry = tree[path.lexically_relative(root).string()];
        if (S_ISLNK(info.st_mode)) entry = "<link to " + fs::read_symlink(path).string() + ">";
        else if (S_ISDIR(info.st_mode)) entry = "<dir>" + mode;
        else entry = read_file(path) + mode;
    }
    EXPECT_FALSE(error) << "cannot walk " << root << ": " << error.message();
    return tree;
}

std::string snapshot_listing(const TreeSnapshot& tree) {
    std::string text;
    // Gives lengths, not contents, because entries can be whole database files that would swamp
    // the failure message.
    for (const auto& [path, content] : tree) text += path + " (" + std::to_string(content.size()) + " bytes)\n";
    return text;
}

TreeSnapshot snapshot(const std::filesystem::path& root) {
    TreeSnapshot tree;
    std::error_code error;
    // A root that does not exist gives an empty tree and no failure, so a test can compare a home
    // before and after it comes into being.
    if (!std::filesystem::exists(root, error)) return tree;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const std::string relative = it->path().lexically_relative(root).string();
        tree[relative] = it->is_directory() ? "<dir>" : read_file(it->path());
    }
    EXPECT_FALSE(error) << "cannot walk " << root << ": " << error.message();
    return tree;
}

std::string sql_text(std::string_view text) {
    std::string literal = "'";
    for (const char c : text) {
        // Doubling a quote is how SQL writes one inside a literal: it's becomes 'it''s'.
        if (c == '\'') literal += '\'';
        literal += c;
    }
    return literal + "'";
}

nlohmann::ordered_json json_of(const QorRun& run) {
    try {
        return nlohmann::ordered_json::parse(run.out);
    } catch (const nlohmann::json::exception& error) {
        ADD_FAILURE() << "not JSON (" << error.what() << "):\n" << run.out;
        // A null value lets the helper return after the failure is recorded, with the raw output
        // in the log.
        return nullptr;
    }
}

// The order is that of the text parsed, because ordered_json does not sort its keys, so tests can
// check the order of members as well.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

bool has_finding(const nlohmann::ordered_json& report, std::string_view severity, std::string_view check,
                 const std::filesystem::path& path, std::string_view fragment) {
    for (const auto& finding : report["findings"])
        if (finding["severity"] == severity && finding["check"] == check && finding["path"] == path.string() &&
            finding["message"].get<std::string>().find(fragment) != std::string::npos)
            return true;
    return false;
}

Environment CliTest::environment() const {
    // Built from nothing instead of copied from the test's own environment, so the settings of
    // whoever runs the tests do not reach qor and QOR_HOME points at the test's home.
    Environment env{{"PATH", "/usr/bin:/bin"}, {"HOME", user_home().string()}, {"QOR_HOME", home().string()}};
    // A sanitizer's settings reach the programs the test starts, which are built with it too.
    for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const auto value = platform::get_env(name)) env[name] = value->text;
    return env;
}

// The address is quoted as text while the pid goes in as SQL, so a test can store a number of any
// size there.
void CliTest::register_agent(const std::string& owl_id, const std::string& address, const std::string& pid_sql) const {
    register_agent_sql(owl_id, sql_text(address), pid_sql);
}

void CliTest::register_agent_sql(const std::string& owl_id, const std::string& address_sql,
                                 const std::string& pid_sql) const {
    std::filesystem::create_directories(owlery());
    // Creates the table if need be, so the insert below has one to write to.
    ASSERT_STORE_OK(open_registry(owlery()));
    SqliteProbe registry(owlery() / REGISTRY_FILE_NAME);
    // OR REPLACE lets a test register the same id again with other values. The start time is
    // fixed, so it does not vary between runs.
    registry.exec("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (" + sql_text(owl_id) + ", " +
                  address_sql + ", " + pid_sql + ", '2026-01-31T09:15:00Z')");
}

std::vector<std::string> CliTest::registered_ids() const {
    // Read-write, since only such a connection takes the -wal and -shm files away on closing.
    SqliteProbe registry(owlery() / REGISTRY_FILE_NAME, SQLITE_OPEN_READWRITE);
    std::vector<std::string> ids;
    for (const auto& row : registry.rows("SELECT id FROM agents ORDER BY id")) ids.push_back(row[0].value_or("NULL"));
    return ids;
}

void CliTest::add_spool_row(const std::filesystem::path& perch, const std::string& from_id, const std::string& body,
                            std::int64_t created_at, int delivered) const {
    ASSERT_STORE_OK(open_spool(perch));
    SqliteProbe spool(perch / SPOOL_FILE_NAME);
    spool.exec("INSERT INTO messages (from_id, body, created_at, delivered) VALUES (" + sql_text(from_id) + ", " +
               sql_text(body) + ", " + std::to_string(created_at) + ", " + std::to_string(delivered) + ")");
    // Set after the row is written and whatever delivered says, so a test that adds a delivered
    // message and wants no marker has to remove it.
    mark_has_messages(perch);
}

void CliTest::expect_tree_unchanged(const TreeSnapshot& before) const {
    const TreeSnapshot after = exact_snapshot(root());
    EXPECT_EQ(after, before) << "before:\n" << snapshot_listing(before) << "after:\n" << snapshot_listing(after);
}

QorRun CliTest::as_nobody(const std::vector<std::string>& args) const {
    // The group and the supplementary groups are dropped along with the user, or root's groups
    // could still open files that nobody must not read.
    std::vector<std::string> command = {"--reuid=" + std::to_string(NOBODY), "--regid=" + std::to_string(NOBODY),
                                        "--clear-groups", QOR_CLI_PATH};
    command.insert(command.end(), args.begin(), args.end());
    // The sanitizer's suppressions file may lie where nobody cannot read it (a private
    // checkout), and ThreadSanitizer then refuses to start; one qor command as nobody has no
    // second thread to suppress anything of.
    Environment env = environment();
    env.erase("TSAN_OPTIONS");
    BackgroundRun run(SETPRIV, command, env);
    // A program that did not start gives a default QorRun, with nothing to wait for.
    if (!run.started()) return {};
    return run.wait(std::chrono::seconds(30));
}

void CliTest::give_to_nobody(const std::filesystem::path& path) {
    ASSERT_EQ(::lchown(path.c_str(), NOBODY, NOBODY), 0) << path;
    // Asks about the link itself, so a link to a directory stops here and its target keeps its
    // owner. Inside the tree lchown does the same for each link.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
        ASSERT_EQ(::lchown(entry.path().c_str(), NOBODY, NOBODY), 0) << entry.path();
}

}  // namespace qor::test
