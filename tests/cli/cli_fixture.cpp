#include "cli/cli_fixture.h"

#include <sys/stat.h>

#include "common/registry_internal.h"
#include "common/spool_internal.h"
#include "platform/platform.h"
#include "unit/sqlite_probe.h"

namespace qor::test {

TreeSnapshot exact_snapshot(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    TreeSnapshot tree;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const fs::path& path = it->path();
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            ADD_FAILURE() << "cannot look at " << path;
            continue;
        }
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
    for (const auto& [path, content] : tree) text += path + " (" + std::to_string(content.size()) + " bytes)\n";
    return text;
}

TreeSnapshot snapshot(const std::filesystem::path& root) {
    TreeSnapshot tree;
    std::error_code error;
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
        return nullptr;
    }
}

Environment CliTest::environment() const {
    return {{"PATH", "/usr/bin:/bin"}, {"HOME", user_home().string()}, {"QOR_HOME", home().string()}};
}

void CliTest::register_agent(const std::string& owl_id, const std::string& address, const std::string& pid_sql) const {
    std::filesystem::create_directories(owlery());
    ASSERT_STORE_OK(open_registry(owlery()));
    SqliteProbe registry(owlery() / REGISTRY_FILE_NAME);
    registry.exec("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (" + sql_text(owl_id) + ", " +
                  sql_text(address) + ", " + pid_sql + ", '2026-01-31T09:15:00Z')");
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
    mark_has_messages(perch);
}

}  // namespace qor::test
