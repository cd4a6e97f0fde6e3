#include "raw_sqlite.h"

#include <ctime>
#include <stdexcept>

#include "support/store_schemas.h"

namespace qor::bench {
namespace {

// The tables are created with the agents' own texts, as the library creates them.
using test::AGENTS_TABLE_SQL;
using test::MESSAGES_TABLE_SQL;

// SQLite has no IF NOT EXISTS for a column, so on a table that already has it this statement
// fails, which raw_spool_open ignores. The DEFAULT is required: a NOT NULL column cannot be added
// without one.
constexpr const char* SPOOL_MIGRATION_DELIVERED =
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
constexpr const char* SPOOL_MIGRATION_DEFERRED = "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";
// Names deferred, so it prepares only on a table that has that column, as after raw_spool_open.
// delivered is left to its default.
constexpr const char* SPOOL_INSERT =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";

constexpr const char* REGISTRY_SELECT_ADDRESS = "SELECT address FROM agents WHERE id = ?1";

// With NOMUTEX a connection must not be used by two threads at once. CREATE makes a missing file,
// so even a lookup can leave a new database behind.
constexpr int OPEN_FLAGS = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

struct RawFinalizer {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using RawStatement = std::unique_ptr<sqlite3_stmt, RawFinalizer>;

// SQLITE_STATIC makes SQLite keep the pointer without copying, so text must stay alive until the
// statement is done with it. The length is passed, so a view needs no terminating NUL. Indexes
// start at 1.
int bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
    return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

// The stores' shared open sequence, written straight against the C API: open, extended
// codes, busy timeout, the two pragmas and the create statement.
int raw_open_store(const char* path, const char* create_sql, RawConnection* out) {
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(path, &handle, OPEN_FLAGS, nullptr);
    // Owned before rc is checked, because a failed open usually still yields a handle that must be
    // closed.
    RawConnection db(handle);
    if (rc != SQLITE_OK) return rc;
    // Later failures come back as extended codes, so a caller looking for a primary code such as
    // SQLITE_BUSY must mask with 0xff.
    sqlite3_extended_result_codes(db.get(), 1);
    sqlite3_busy_timeout(db.get(), 5000);
    rc = sqlite3_exec(db.get(), "PRAGMA journal_mode='WAL'", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_exec(db.get(), "PRAGMA busy_timeout=5000", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_exec(db.get(), create_sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    *out = std::move(db);
    return SQLITE_OK;
}

}  // namespace

int raw_spool_open(const char* db_path, RawConnection* out) {
    RawConnection db;
    const int rc = raw_open_store(db_path, MESSAGES_TABLE_SQL, &db);
    if (rc != SQLITE_OK) return rc;
    (void)sqlite3_exec(db.get(), SPOOL_MIGRATION_DELIVERED, nullptr, nullptr, nullptr);
    (void)sqlite3_exec(db.get(), SPOOL_MIGRATION_DEFERRED, nullptr, nullptr, nullptr);
    *out = std::move(db);
    return SQLITE_OK;
}

// Prepares its statement anew on each call. Outside an open transaction the single step also
// commits the row.
int raw_spool_insert(sqlite3* db, std::string_view sender_id, std::string_view body) {
    sqlite3_stmt* handle = nullptr;
    int rc = sqlite3_prepare_v2(db, SPOOL_INSERT, -1, &handle, nullptr);
    RawStatement statement(handle);
    if (rc != SQLITE_OK) return rc;
    bind_text(statement.get(), 1, sender_id);
    bind_text(statement.get(), 2, body);
    sqlite3_bind_int64(statement.get(), 3, static_cast<sqlite3_int64>(std::time(nullptr)));
    sqlite3_bind_int64(statement.get(), 4, 0);
    rc = sqlite3_step(statement.get());
    // A finished INSERT reports SQLITE_DONE, which is turned into SQLITE_OK to keep to the
    // header's convention.
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int raw_spool_enqueue(const char* db_path, std::string_view sender_id, std::string_view body) {
    RawConnection db;
    const int rc = raw_spool_open(db_path, &db);
    if (rc != SQLITE_OK) return rc;
    // The insert's code is taken before db goes out of scope and closes the connection.
    return raw_spool_insert(db.get(), sender_id, body);
}

int raw_registry_lookup(const char* registry_path, std::string_view owl_id, std::string* address) {
    address->clear();
    RawConnection db;
    int rc = raw_open_store(registry_path, AGENTS_TABLE_SQL, &db);
    if (rc != SQLITE_OK) return rc;

    sqlite3_stmt* statement_handle = nullptr;
    rc = sqlite3_prepare_v2(db.get(), REGISTRY_SELECT_ADDRESS, -1, &statement_handle, nullptr);
    RawStatement statement(statement_handle);
    if (rc != SQLITE_OK) return rc;
    bind_text(statement.get(), 1, owl_id);
    rc = sqlite3_step(statement.get());
    if (rc == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
        // Copied here because the column's memory belongs to the statement and goes with it. The
        // byte count is asked after the text, so it measures the UTF-8 form; a NULL address leaves
        // *address empty.
        if (text != nullptr) address->assign(text, static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), 0)));
        return SQLITE_OK;
    }
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Only *address is cleared first: without a row, *pid and *started keep the caller's values, so
// test *address before using them.
int raw_registry_row(const char* registry_path, std::string_view owl_id, std::string* address, std::int64_t* pid,
                     std::string* started) {
    address->clear();
    RawConnection db;
    int rc = raw_open_store(registry_path, AGENTS_TABLE_SQL, &db);
    if (rc != SQLITE_OK) return rc;
    sqlite3_stmt* handle = nullptr;
    rc = sqlite3_prepare_v2(db.get(), "SELECT address, pid, started FROM agents WHERE id = ?1", -1, &handle, nullptr);
    RawStatement statement(handle);
    if (rc != SQLITE_OK) return rc;
    bind_text(statement.get(), 1, owl_id);
    rc = sqlite3_step(statement.get());
    if (rc == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
        if (text != nullptr) address->assign(text, static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), 0)));
        *pid = sqlite3_column_int64(statement.get(), 1);
        const auto* when = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 2));
        if (when != nullptr) started->assign(when, static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), 2)));
        return SQLITE_OK;
    }
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

void register_agent(const std::string& registry_path, std::string_view owl_id, std::string_view address,
                    std::uint32_t pid) {
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(registry_path.c_str(), &handle, OPEN_FLAGS, nullptr);
    RawConnection db(handle);
    // Each step runs only while rc is SQLITE_OK, so the first failure skips the rest and its code
    // reaches the throw at the end.
    if (rc == SQLITE_OK) rc = sqlite3_exec(db.get(), "PRAGMA journal_mode='WAL'", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db.get(), AGENTS_TABLE_SQL, nullptr, nullptr, nullptr);
    sqlite3_stmt* statement_handle = nullptr;
    if (rc == SQLITE_OK) {
        rc = sqlite3_prepare_v2(db.get(),
                                "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)", -1,
                                &statement_handle, nullptr);
    }
    RawStatement statement(statement_handle);
    if (rc == SQLITE_OK) {
        bind_text(statement.get(), 1, owl_id);
        bind_text(statement.get(), 2, address);
        // Widened to 64 bits, so a pid above 2147483647 is stored as a positive number.
        sqlite3_bind_int64(statement.get(), 3, pid);
        bind_text(statement.get(), 4, "2026-01-31T09:15:00Z");
        rc = sqlite3_step(statement.get());
        if (rc == SQLITE_DONE) return;
    }
    throw std::runtime_error(std::string("cannot write the registry row: ") + sqlite3_errstr(rc));
}

void exec_or_throw(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        // Copied before the free, since SQLite allocated the message and the exception needs its
        // text afterwards.
        const std::string text = message != nullptr ? message : "?";
        sqlite3_free(message);
        // Quotes just the first 40 characters of sql, which keeps a long setup statement from
        // burying SQLite's message.
        throw std::runtime_error(sql.substr(0, 40) + "...: " + text);
    }
}

}  // namespace qor::bench
