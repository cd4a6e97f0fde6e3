/*
 * Runs the agent's take, lease, ack and depth queries directly on SQLite, each call on a
 * connection of its own. The three that write open the spool, begin an immediate transaction,
 * change rows and settle whether the marker file goes, and only then commit. A result code is
 * passed from step to step, and a failure between BEGIN and COMMIT skips the remaining work and
 * rolls back. Connections are declared before their statements, so on return the statements are
 * finalized first.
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
// A row that can be handed out at time ?1. A ttl of 0 or less never expires; a row created at 100
// with ttl 60 still counts at 159 but not at 160. A lease that ends exactly at ?1 no longer holds
// its row.
#define QOR_WAITING_ROW                                                                                           \
    "delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds > ?1) AND dead_at = 0 AND not_before <= ?1 " \
    "AND lease_until <= ?1"
// The order and limit sit in the subquery because they decide which rows are picked. RETURNING
// promises no order of its own, so the rows are sorted again after the fetch.
constexpr const char* TAKE_WAITING =
    "UPDATE messages SET delivered = 1 WHERE id IN (SELECT id FROM messages WHERE " QOR_WAITING_ROW
    " ORDER BY deferred, id LIMIT ?2) RETURNING id, from_id, body, created_at, ttl_seconds, delivered, deferred";
// Wider than the condition above: without lease_until and not_before, a leased or postponed row
// still counts as waiting here.
constexpr const char* ANY_WAITING =
    "SELECT EXISTS (SELECT 1 FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds > ?1) AND dead_at = 0)";
// With ?2 = 3, a row handed out three times is retired once its third lease is over; while that
// lease runs, the shared condition leaves it alone.
constexpr const char* RETIRE_SPENT = "UPDATE messages SET dead_at = ?1 WHERE " QOR_WAITING_ROW " AND attempts >= ?2";
// Leaves delivered at 0, so a row that is not acked comes back when its lease ends. RETURNING
// gives the values after the update: a first lease reports attempts as 1.
constexpr const char* LEASE_WAITING =
    "UPDATE messages SET attempts = attempts + 1, lease_until = ?3 WHERE id IN (SELECT id FROM messages "
    "WHERE " QOR_WAITING_ROW
    " ORDER BY deferred, id LIMIT ?2) RETURNING id, from_id, body, created_at, ttl_seconds, "
    "delivered, deferred, attempts, not_before, lease_until, dead_at";
#undef QOR_WAITING_ROW
// An id given twice in the array, or already delivered, adds nothing to the number of changed
// rows. The lease is not looked at, so a late ack still counts.
constexpr const char* ACK_IDS =
    "UPDATE messages SET delivered = 1 WHERE id IN (SELECT value FROM json_each(?1)) AND delivered = 0";
// The four filters do not overlap: dead comes first, then leased, and a row both leased and
// postponed counts as leased. Expired rows fall out in the outer WHERE. The column order must
// match the fields raw_spool_depth fills.
constexpr const char* DEPTH =
    "SELECT count(*) FILTER (WHERE dead_at = 0 AND lease_until <= ?1 AND not_before <= ?1), "
    "count(*) FILTER (WHERE dead_at = 0 AND lease_until > ?1), "
    "count(*) FILTER (WHERE dead_at = 0 AND lease_until <= ?1 AND not_before > ?1), "
    "count(*) FILTER (WHERE dead_at <> 0) "
    "FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds > ?1)";

struct RawFinalizer {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using RawStatement = std::unique_ptr<sqlite3_stmt, RawFinalizer>;

// The text is fetched before its byte count, as SQLite advises, since the fetch may convert the
// value. Using the count keeps embedded zero bytes; a NULL column becomes an empty string.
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
    // Comparing the pair puts rows with the lowest deferred first and breaks ties by id: (0, 9)
    // comes before (1, 2).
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
    // SELECT EXISTS yields exactly one row, so anything but SQLITE_ROW is an error.
    if (sqlite3_step(statement.get()) != SQLITE_ROW) return sqlite3_errcode(db);
    *waiting = sqlite3_column_int64(statement.get(), 0) != 0;
    return SQLITE_OK;
}

// BEGIN IMMEDIATE on a spool opened as the library opens it for writing.
int begin_write(const char* db_path, RawConnection* db) {
    int rc = raw_spool_open(db_path, db);
    if (rc != SQLITE_OK) return rc;
    (void)sqlite3_exec(db->get(), CREATE_WAITING_INDEX, nullptr, nullptr, nullptr);
    // IMMEDIATE takes the write lock now instead of at the first update, so a busy spool is
    // reported before any row is touched.
    return sqlite3_exec(db->get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
}

// The marker's look, then COMMIT (or ROLLBACK after a failure rc).
int finish_write(sqlite3* db, const char* marker_path, std::int64_t now, int rc) {
    bool waiting = false;
    if (rc == SQLITE_OK) rc = any_waiting(db, now, &waiting);
    if (rc != SQLITE_OK) {
        (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return rc;
    }
    // Done while the write lock is still held, so no other connection can commit a new row between
    // the look and the unlink.
    if (!waiting) (void)::unlink(marker_path);
    return sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

// Steps past any rows and turns SQLITE_DONE into SQLITE_OK, so callers have one success value to
// test.
int run_to_end(sqlite3_stmt* statement) {
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

}  // namespace

int raw_spool_lease(const char* db_path, const char* marker_path, std::int64_t limit, std::int64_t now,
                    std::int64_t lease_seconds, std::int64_t max_attempts, std::vector<QueuedMessage>* leased) {
    leased->clear();
    RawConnection db;
    int rc = begin_write(db_path, &db);
    if (rc != SQLITE_OK) return rc;
    // Spent rows are retired before the lease, in the same transaction; otherwise the lease would
    // hand them out once more.
    sqlite3_stmt* handle = nullptr;
    rc = sqlite3_prepare_v2(db.get(), RETIRE_SPENT, -1, &handle, nullptr);
    RawStatement retire(handle);
    if (rc == SQLITE_OK) {
        sqlite3_bind_int64(retire.get(), 1, now);
        sqlite3_bind_int64(retire.get(), 2, max_attempts);
        rc = run_to_end(retire.get());
    }
    // retire already owns the old handle. If the next prepare is skipped after a failure, lease
    // must hold null, or both would finalize the same statement.
    handle = nullptr;
    if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db.get(), LEASE_WAITING, -1, &handle, nullptr);
    RawStatement lease(handle);
    if (rc == SQLITE_OK) {
        sqlite3_bind_int64(lease.get(), 1, now);
        sqlite3_bind_int64(lease.get(), 2, limit);
        // At now = 1000 with 30 lease seconds the row is held through 1029 and free again at 1030.
        sqlite3_bind_int64(lease.get(), 3, now + lease_seconds);
        while ((rc = sqlite3_step(lease.get())) == SQLITE_ROW) {
            sqlite3_stmt* row = lease.get();
            leased->push_back(
                {{sqlite3_column_int64(row, 0), column_text(row, 1), column_text(row, 2), sqlite3_column_int64(row, 3),
                  sqlite3_column_int64(row, 4), sqlite3_column_int64(row, 5), sqlite3_column_int64(row, 6)},
                 sqlite3_column_int64(row, 7),
                 sqlite3_column_int64(row, 8),
                 sqlite3_column_int64(row, 9),
                 sqlite3_column_int64(row, 10)});
        }
        rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
        std::sort(leased->begin(), leased->end(), [](const QueuedMessage& a, const QueuedMessage& b) {
            return std::pair(a.message.deferred, a.message.id) < std::pair(b.message.deferred, b.message.id);
        });
    }
    // Called after a failure too, because the open transaction has to be rolled back; rows already
    // in leased then count for nothing.
    return finish_write(db.get(), marker_path, now, rc);
}

int raw_spool_ack(const char* db_path, const char* marker_path, const std::string& id_array, std::int64_t now,
                  std::int64_t* changed) {
    RawConnection db;
    int rc = begin_write(db_path, &db);
    if (rc != SQLITE_OK) return rc;
    sqlite3_stmt* handle = nullptr;
    rc = sqlite3_prepare_v2(db.get(), ACK_IDS, -1, &handle, nullptr);
    RawStatement ack(handle);
    if (rc == SQLITE_OK) {
        // SQLITE_STATIC makes SQLite read the caller's string in place, which works because
        // id_array outlives the statement. Malformed JSON fails at the step and leads to the
        // rollback.
        sqlite3_bind_text(ack.get(), 1, id_array.data(), static_cast<int>(id_array.size()), SQLITE_STATIC);
        rc = run_to_end(ack.get());
        *changed = sqlite3_changes64(db.get());
    }
    return finish_write(db.get(), marker_path, now, rc);
}

int raw_spool_depth(const char* db_path, std::int64_t now, SpoolDepth* depth) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(db_path, &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Owned before rc is tested, because a failed open usually still returns a handle that must be
    // closed.
    RawConnection db(raw);
    if (rc != SQLITE_OK) return rc;
    sqlite3_busy_timeout(db.get(), 5000);
    sqlite3_stmt* handle = nullptr;
    rc = sqlite3_prepare_v2(db.get(), DEPTH, -1, &handle, nullptr);
    RawStatement statement(handle);
    if (rc != SQLITE_OK) return rc;
    sqlite3_bind_int64(statement.get(), 1, now);
    if (sqlite3_step(statement.get()) != SQLITE_ROW) return sqlite3_errcode(db.get());
    const auto count = [&](int column) {
        return static_cast<std::uint64_t>(sqlite3_column_int64(statement.get(), column));
    };
    *depth = {count(0), count(1), count(2), count(3)};
    return SQLITE_OK;
}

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
    // With limit 10 and 4 rows returned, the look is skipped and the marker goes; with 10
    // returned, the look decides. A limit of 0 also matches and runs the look.
    if (rc == SQLITE_OK && static_cast<std::int64_t>(taken->size()) == limit) rc = any_waiting(db.get(), now, &waiting);
    if (rc != SQLITE_OK) {
        (void)sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        return rc;
    }
    if (!waiting) (void)::unlink(marker_path);
    return sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr);
}

}  // namespace qor::bench
