/*
 * Takes waiting messages from a spool database through direct SQLite calls in one write
 * transaction. A single statement marks the rows delivered and returns them, they are sorted in
 * memory, and the marker file is removed when no deliverable row remains. A failure while taking
 * or looking rolls the marks back and hands SQLite's result code to the caller.
 */
#include "raw_agent_sqlite.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "raw_sqlite.h"

namespace qor::bench {
namespace {

// The agent side's texts, as spool_agent.cpp runs them.
constexpr const char* CREATE_WAITING_INDEX =
    "CREATE INDEX IF NOT EXISTS messages_waiting ON messages (deferred, id) WHERE delivered = 0";
// A ttl of zero or less never expires. A row created at 1000 with a ttl of 60 is still taken at
// 1059 but no longer at 1060.
constexpr const char* TAKE_WAITING =
    "UPDATE messages SET delivered = 1 WHERE id IN (SELECT id FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds > ?1) ORDER BY deferred, id LIMIT ?2) "
    "RETURNING id, from_id, body, created_at, ttl_seconds, delivered, deferred";
// Has to keep the same waiting condition as the take, or the marker would disagree with what the
// next take finds.
constexpr const char* ANY_WAITING =
    "SELECT EXISTS (SELECT 1 FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds > ?1))";

struct RawFinalizer {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using RawStatement = std::unique_ptr<sqlite3_stmt, RawFinalizer>;

// The byte count keeps text with embedded NULs whole; a NULL column becomes an empty string.
std::string column_text(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text != nullptr ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
                           : std::string();
}

int select_and_mark(sqlite3* db, std::int64_t limit, std::int64_t now, std::vector<SpoolMessage>* taken) {
    sqlite3_stmt* handle = nullptr;
    int rc = sqlite3_prepare_v2(db, TAKE_WAITING, -1, &handle, nullptr);
    RawStatement statement(handle);
    if (rc != SQLITE_OK) return rc;
    sqlite3_bind_int64(statement.get(), 1, now);
    sqlite3_bind_int64(statement.get(), 2, limit);
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        sqlite3_stmt* row = statement.get();
        taken->push_back({sqlite3_column_int64(row, 0), column_text(row, 1), column_text(row, 2),
                          sqlite3_column_int64(row, 3), sqlite3_column_int64(row, 4), sqlite3_column_int64(row, 5),
                          sqlite3_column_int64(row, 6)});
    }
    if (rc != SQLITE_DONE) return rc;
    // SQLite does not promise an order for RETURNING rows; the subquery's ORDER BY only decides
    // which rows fall within the limit.
    std::sort(taken->begin(), taken->end(), [](const SpoolMessage& a, const SpoolMessage& b) {
        return std::pair(a.deferred, a.id) < std::pair(b.deferred, b.id);
    });
    return SQLITE_OK;
}

int any_waiting(sqlite3* db, std::int64_t now, bool* waiting) {
    sqlite3_stmt* handle = nullptr;
    const int rc = sqlite3_prepare_v2(db, ANY_WAITING, -1, &handle, nullptr);
    RawStatement statement(handle);
    if (rc != SQLITE_OK) return rc;
    sqlite3_bind_int64(statement.get(), 1, now);
    if (sqlite3_step(statement.get()) != SQLITE_ROW) return sqlite3_errcode(db);
    *waiting = sqlite3_column_int64(statement.get(), 0) != 0;
    return SQLITE_OK;
}

}  // namespace

// The rows in taken count as delivered only when the result is SQLITE_OK.
int raw_spool_take(const char* db_path, const char* marker_path, std::int64_t limit, std::int64_t now,
                   std::vector<SpoolMessage>* taken) {
    taken->clear();
    RawConnection db;
    int rc = raw_spool_open(db_path, &db);
    if (rc != SQLITE_OK) return rc;
    (void)sqlite3_exec(db.get(), CREATE_WAITING_INDEX, nullptr, nullptr, nullptr);
    rc = sqlite3_exec(db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    rc = select_and_mark(db.get(), limit, now, taken);
    bool waiting = false;
    // Fewer rows than the limit already prove that nothing is left, so the second query runs only
    // for a full take: with a limit of 10, after 10 rows but not after 7.
    if (rc == SQLITE_OK && static_cast<std::int64_t>(taken->size()) == limit) rc = any_waiting(db.get(), now, &waiting);
    if (rc != SQLITE_OK) {
        (void)sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        return rc;
    }
    // The write lock is still held, so no other connection can add a row between the look and the
    // unlink.
    if (!waiting) (void)::unlink(marker_path);
    return sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr);
}

}  // namespace qor::bench
