// A raw SQLite connection for tests: writes rows and reads results the way the agents' side
// would, independently of the library's SQLite layer, and closes itself when it goes. Every
// failure fails the current test.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qor/store_error.h>

#include "support/test_support.h"

namespace qor::test {

// EXPECT_STORE_OK(result): the store call succeeded; otherwise the failure shows its error.
#define EXPECT_STORE_OK(expression)                                                                               \
    do {                                                                                                          \
        const auto& store_result_ = (expression);                                                                 \
        EXPECT_TRUE(store_result_.has_value()) << #expression << " failed: " << store_result_.error().describe(); \
    } while (false)

#define ASSERT_STORE_OK(expression)                                                                               \
    do {                                                                                                          \
        const auto& store_result_ = (expression);                                                                 \
        ASSERT_TRUE(store_result_.has_value()) << #expression << " failed: " << store_result_.error().describe(); \
    } while (false)

// The number of file descriptors this process has open (Linux), to show that a store
// operation leaves no connection behind.
inline bool can_count_descriptors() { return std::filesystem::is_directory("/proc/self/fd"); }
inline std::size_t open_descriptor_count() {
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator();
         ++it)
        ++count;
    return count;
}

// A store operation leaves no descriptor behind: natively the count is exactly as before.
// Under Wine the process also holds Wine's own descriptors, which Wine may close meanwhile,
// so there the count may only not have grown.
#define EXPECT_NO_DESCRIPTOR_LEFT(before)                                                                 \
    do {                                                                                                  \
        if (::qor::test::running_under_wine()) EXPECT_LE(::qor::test::open_descriptor_count(), (before)); \
        else EXPECT_EQ(::qor::test::open_descriptor_count(), (before));                                   \
    } while (false)

class SqliteProbe {
public:
    explicit SqliteProbe(const std::filesystem::path& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
        sqlite3* raw = nullptr;
        // SQLite takes file names as UTF-8 on every platform.
        const std::u8string name = path.u8string();
        const int code = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &raw, flags, nullptr);
        db_ = raw;
        if (code != SQLITE_OK) {
            ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errstr(code);
            close();
            return;
        }
        sqlite3_busy_timeout(db_, 5000);
    }
    SqliteProbe(const SqliteProbe&) = delete;
    SqliteProbe& operator=(const SqliteProbe&) = delete;
    ~SqliteProbe() { close(); }

    bool is_open() const noexcept { return db_ != nullptr; }

    // Runs one or more statements without parameters.
    void exec(const std::string& sql) {
        if (db_ == nullptr) return;
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
            ADD_FAILURE() << "statement failed: " << sql << ": " << (message != nullptr ? message : "?");
        sqlite3_free(message);
    }

    // Every row of one statement, with the parameters ?1, ?2, ... bound to texts (their exact
    // bytes, NUL included); each value as its exact bytes, NULL as nothing.
    std::vector<std::vector<std::optional<std::string>>> rows(const std::string& sql,
                                                              const std::vector<std::string>& texts = {}) {
        std::vector<std::vector<std::optional<std::string>>> result;
        if (db_ == nullptr) return result;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "cannot prepare: " << sql << ": " << sqlite3_errmsg(db_);
            return result;
        }
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (sqlite3_bind_text64(statement, static_cast<int>(i + 1), texts[i].data(), texts[i].size(),
                                    SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
                ADD_FAILURE() << "cannot bind ?" << i + 1 << " of: " << sql << ": " << sqlite3_errmsg(db_);
        }
        int code = SQLITE_ROW;
        while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
            std::vector<std::optional<std::string>> row;
            for (int column = 0; column < sqlite3_column_count(statement); ++column) {
                if (sqlite3_column_type(statement, column) == SQLITE_NULL) {
                    row.emplace_back();
                    continue;
                }
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
                const int size = sqlite3_column_bytes(statement, column);
                row.emplace_back(std::string(text, static_cast<std::size_t>(size)));
            }
            result.push_back(std::move(row));
        }
        if (code != SQLITE_DONE) ADD_FAILURE() << "step failed: " << sql << ": " << sqlite3_errmsg(db_);
        sqlite3_finalize(statement);
        return result;
    }

    // The first column of the only row of sql, with texts bound as for rows.
    std::string text(const std::string& sql, const std::vector<std::string>& texts = {}) {
        const auto found = rows(sql, texts);
        if (found.size() != 1 || found[0].empty() || !found[0][0]) {
            ADD_FAILURE() << "expected one non-NULL value from: " << sql;
            return {};
        }
        return *found[0][0];
    }

    std::int64_t integer(const std::string& sql, const std::vector<std::string>& texts = {}) {
        return std::stoll(text(sql, texts));
    }

    sqlite3* get() const noexcept { return db_; }

private:
    void close() noexcept {
        if (db_ != nullptr) sqlite3_close_v2(db_);
        db_ = nullptr;
    }

    sqlite3* db_ = nullptr;
};

}  // namespace qor::test
