// The spool's queue operations: leases (a visibility timeout), defers with a delay, the
// count of attempts and the dead letters it leads to, deleting one message, purging by rule
// and the queue's depth. Their state lives in the columns that open_for_writing adds; the
// readers take a spool without them as one whose every row holds 0 there.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/owlery_places.h"
#include "common/spool_agent_internal.h"
#include "common/spool_internal.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using namespace spool_agent;

// ?1 is now and ?2 the limit of attempts: every waiting row that has used them all is set
// aside before the hand-out, so that a message the agent cannot handle stops coming back.
const std::string RETIRE_SPENT = "UPDATE messages SET dead_at = ?1 WHERE " + std::string(WAITING_ROW) +
                                 " AND attempts >= ?2";
// ?1 now, ?2 the limit of rows, ?3 the end of the lease.
const std::string LEASE_WAITING =
    "UPDATE messages SET attempts = attempts + 1, lease_until = ?3 WHERE id IN (SELECT id FROM messages WHERE " +
    std::string(WAITING_ROW) + " ORDER BY deferred, id LIMIT ?2) RETURNING " + std::string(QUEUED_COLUMNS);
// ?1 now, ?2 the ids, ?3 the time it may come back, ?4 the limit of attempts. A leased row had
// its attempt counted when it was handed out; any other is counted here. The right-hand sides
// read the row as it was before the update.
constexpr std::string_view DEFER_FOR_IDS =
    "UPDATE messages SET delivered = 0, deferred = CASE WHEN deferred = 0 THEN 1 ELSE deferred END, "
    "attempts = attempts + (lease_until = 0), not_before = ?3, lease_until = 0, "
    "dead_at = CASE WHEN attempts + (lease_until = 0) >= ?4 THEN ?1 ELSE 0 END "
    "WHERE id IN (SELECT value FROM json_each(?2)) AND dead_at = 0";
constexpr std::string_view DELETE_ONE = "DELETE FROM messages WHERE id = ?1";
constexpr std::string_view REVIVE_IDS =
    "UPDATE messages SET dead_at = 0, attempts = 0, not_before = 0, lease_until = 0 "
    "WHERE id IN (SELECT value FROM json_each(?1)) AND dead_at <> 0 AND delivered = 0";
constexpr std::string_view PURGE_DELIVERED = "delivered <> 0";
constexpr std::string_view PURGE_EXPIRED = "(ttl_seconds > 0 AND created_at + ttl_seconds <= ?1)";
constexpr std::string_view PURGE_DEAD = "(dead_at <> 0 AND delivered = 0)";
// The four states of the rows that may still reach the agent, as SpoolDepth counts them.
constexpr std::string_view DEPTH =
    "SELECT count(*) FILTER (WHERE dead_at = 0 AND lease_until <= ?1 AND not_before <= ?1), "
    "count(*) FILTER (WHERE dead_at = 0 AND lease_until > ?1), "
    "count(*) FILTER (WHERE dead_at = 0 AND lease_until <= ?1 AND not_before > ?1), "
    "count(*) FILTER (WHERE dead_at <> 0) "
    "FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds > ?1)";
constexpr std::string_view DEAD_LETTERS = "FROM messages WHERE dead_at <> 0 AND delivered = 0 ORDER BY id LIMIT ?1";

template <class... Binds>
StoreResult<SqliteStatement> prepared(sqlite3* db, std::string_view sql, const Binds&... binds) {
    StoreResult<SqliteStatement> statement = SqliteStatement::prepare(db, sql);
    if (!statement) return statement;
    int index = 0;
    StoreResult<> bound{};
    [[maybe_unused]] const auto bind = [&](const auto& value) {
        ++index;
        if (!bound) return;
        if constexpr (std::is_convertible_v<decltype(value), std::string_view>) {
            bound = statement.value().bind_text(index, value);
        } else {
            bound = statement.value().bind_int64(index, static_cast<std::int64_t>(value));
        }
    };
    (bind(binds), ...);
    if (!bound) return failure_of(std::move(bound));
    return statement;
}

// Runs sql on db with binds in a write transaction, then removes the marker when nothing is
// left that may reach the agent; the rows changed.
template <class... Binds>
StoreResult<std::uint64_t> change_keeping_marker(const fs::path& perch, std::int64_t now, std::string_view sql,
                                                 const Binds&... binds) {
    StoreResult<SqliteConnection> db = open_for_writing(perch);
    if (!db) return failure_of(std::move(db));
    StoreResult<SqliteTransaction> transaction = SqliteTransaction::begin(db.value().get(),
                                                                          SqliteTransaction::Kind::Write);
    if (!transaction) return failure_of(std::move(transaction));
    StoreResult<SqliteStatement> statement = prepared(db.value().get(), sql, binds...);
    if (!statement) return failure_of(std::move(statement));
    StoreResult<std::uint64_t> changed = run_counting(db.value().get(), statement.value());
    if (!changed) return changed;
    StoreResult<MarkerStep> marker = remove_marker_if_none_live(db.value().get(), perch, now);
    if (!marker) return failure_of(std::move(marker));
    if (StoreResult<> committed = commit_keeping_marker(transaction.value(), marker.value(), perch); !committed)
        return failure_of(std::move(committed));
    return changed;
}

// Runs sql on db with binds, one statement in a transaction of its own, and writes the marker
// after it when any row changed: those rows wait again.
template <class... Binds>
StoreResult<std::uint64_t> change_then_mark(const fs::path& perch, std::string_view sql, const Binds&... binds) {
    StoreResult<SqliteConnection> db = open_for_writing(perch);
    if (!db) return failure_of(std::move(db));
    StoreResult<SqliteStatement> statement = prepared(db.value().get(), sql, binds...);
    if (!statement) return failure_of(std::move(statement));
    StoreResult<std::uint64_t> changed = run_counting(db.value().get(), statement.value());
    if (!changed) return changed;
    // Only now, with the rows committed, may an agent that sees the marker look.
    if (changed.value() > 0) mark_has_messages(perch);
    return changed;
}

std::int64_t at_least(std::int64_t value, std::int64_t floor) { return std::max(value, floor); }

}  // namespace

StoreResult<std::vector<QueuedMessage>> spool_lease_at(const fs::path& perch, std::size_t limit, std::int64_t now,
                                                       std::int64_t lease_seconds, std::int64_t max_attempts) {
    if (limit == 0 || !has_spool(perch)) return QueuedMessages{};
    StoreResult<SqliteConnection> db = open_for_writing(perch);
    if (!db) return failure_of(std::move(db));
    StoreResult<SqliteTransaction> transaction = SqliteTransaction::begin(db.value().get(),
                                                                          SqliteTransaction::Kind::Write);
    if (!transaction) return failure_of(std::move(transaction));
    StoreResult<SqliteStatement> retire = prepared(db.value().get(), RETIRE_SPENT, now, at_least(max_attempts, 1));
    if (!retire) return failure_of(std::move(retire));
    if (StoreResult<std::uint64_t> retired = run_counting(db.value().get(), retire.value()); !retired)
        return failure_of(std::move(retired));
    StoreResult<SqliteStatement> lease = prepared(db.value().get(), LEASE_WAITING, now, as_limit(limit),
                                                  now + at_least(lease_seconds, 1));
    if (!lease) return failure_of(std::move(lease));
    StoreResult<QueuedMessages> leased = read_queued(lease.value());
    if (!leased) return leased;
    // RETURNING gives the rows in no set order.
    std::sort(leased.value().begin(), leased.value().end(), [](const QueuedMessage& a, const QueuedMessage& b) {
        return std::pair(a.message.deferred, a.message.id) < std::pair(b.message.deferred, b.message.id);
    });
    // The leased rows come back when their lease runs out, so the marker stays for them; it
    // goes only when the retired ones were the last.
    StoreResult<MarkerStep> marker = remove_marker_if_none_live(db.value().get(), perch, now);
    if (!marker) return failure_of(std::move(marker));
    if (StoreResult<> committed = commit_keeping_marker(transaction.value(), marker.value(), perch); !committed)
        return failure_of(std::move(committed));
    return leased;
}

StoreResult<std::uint64_t> spool_defer_for_at(const fs::path& perch, std::span<const std::int64_t> ids,
                                              std::int64_t now, std::int64_t delay_seconds, std::int64_t max_attempts) {
    if (ids.empty() || !has_spool(perch)) return std::uint64_t{0};
    return change_then_mark(perch, DEFER_FOR_IDS, now, json_array_of(ids), now + at_least(delay_seconds, 0),
                            at_least(max_attempts, 1));
}

StoreResult<std::uint64_t> spool_delete_at(const fs::path& perch, std::int64_t id, std::int64_t now) {
    if (!has_spool(perch)) return std::uint64_t{0};
    // The statement binds ?1 to the id; the marker's look binds its own ?1 to now.
    return change_keeping_marker(perch, now, DELETE_ONE, id);
}

StoreResult<std::uint64_t> spool_purge_by_at(const fs::path& perch, SpoolPurgeRules rules, std::int64_t now) {
    if (!(rules.delivered || rules.expired || rules.dead) || !has_spool(perch)) return std::uint64_t{0};
    std::string where;
    const auto add = [&](bool chosen, std::string_view rule) {
        if (!chosen) return;
        where += (where.empty() ? "" : " OR ") + std::string(rule);
    };
    add(rules.delivered, PURGE_DELIVERED);
    add(rules.expired, PURGE_EXPIRED);
    add(rules.dead, PURGE_DEAD);
    // Only rows that do not wait go, so the marker's truth does not change.
    StoreResult<SqliteConnection> db = open_for_writing(perch);
    if (!db) return failure_of(std::move(db));
    const std::string sql = "DELETE FROM messages WHERE " + where;
    // Only the expiry rule reads ?1, now; a statement without it takes no binding.
    StoreResult<SqliteStatement> statement = rules.expired ? prepared(db.value().get(), sql, now)
                                                           : prepared(db.value().get(), sql);
    if (!statement) return failure_of(std::move(statement));
    return run_counting(db.value().get(), statement.value());
}

StoreResult<std::vector<QueuedMessage>> spool_dead_at(const fs::path& perch, std::size_t limit) {
    if (limit == 0) return QueuedMessages{};
    StoreResult<std::optional<ReadSpool>> spool = open_for_reading(perch);
    if (!spool) return failure_of(std::move(spool));
    // A spool that no write of this side has touched has no dead letter.
    if (!spool.value() || spool.value()->columns("dead_at") != "dead_at") return QueuedMessages{};
    const std::string sql = "SELECT " + spool.value()->columns.with_missing_as_zero(QUEUED_COLUMNS) + " " +
                            std::string(DEAD_LETTERS);
    StoreResult<SqliteStatement> statement = prepared(spool.value()->db.get(), sql, as_limit(limit));
    if (!statement) return failure_of(std::move(statement));
    return read_queued(statement.value());
}

StoreResult<std::uint64_t> spool_revive_at(const fs::path& perch, std::span<const std::int64_t> ids) {
    if (ids.empty() || !has_spool(perch)) return std::uint64_t{0};
    return change_then_mark(perch, REVIVE_IDS, json_array_of(ids));
}

StoreResult<SpoolDepth> spool_depth_at(const fs::path& perch, std::int64_t now) {
    StoreResult<std::optional<ReadSpool>> spool = open_for_reading(perch);
    if (!spool) return failure_of(std::move(spool));
    if (!spool.value()) return SpoolDepth{};
    StoreResult<SqliteStatement> statement = prepared(spool.value()->db.get(),
                                                      spool.value()->columns.with_missing_as_zero(DEPTH), now);
    if (!statement) return failure_of(std::move(statement));
    SpoolDepth depth;
    StoreResult<> read = for_each_row(statement.value(), [&](const SqliteStatement& row) {
        const auto count = [&](int column) {
            return static_cast<std::uint64_t>(std::max<std::int64_t>(row.column_int64(column), 0));
        };
        depth = {count(0), count(1), count(2), count(3)};
    });
    if (!read) return failure_of(std::move(read));
    return depth;
}

StoreResult<std::vector<QueuedMessage>> spool_lease(std::string_view owl_id, std::size_t limit,
                                                    std::chrono::seconds lease, std::int64_t max_attempts) {
    return in_existing_perch<QueuedMessages>(owl_id, [&](const fs::path& perch) {
        return spool_lease_at(perch, limit, spool_now_secs(), lease.count(), max_attempts);
    });
}

StoreResult<std::uint64_t> spool_defer_for(std::string_view owl_id, std::span<const std::int64_t> ids,
                                           std::chrono::seconds delay, std::int64_t max_attempts) {
    return in_existing_perch<std::uint64_t>(owl_id, [&](const fs::path& perch) {
        return spool_defer_for_at(perch, ids, spool_now_secs(), delay.count(), max_attempts);
    });
}

StoreResult<std::uint64_t> spool_delete(std::string_view owl_id, std::int64_t id) {
    return in_existing_perch<std::uint64_t>(owl_id, [&](const fs::path& perch) {
        return spool_delete_at(perch, id, spool_now_secs());
    });
}

StoreResult<std::uint64_t> spool_purge_by(std::string_view owl_id, SpoolPurgeRules rules) {
    return in_existing_perch<std::uint64_t>(owl_id, [&](const fs::path& perch) {
        return spool_purge_by_at(perch, rules, spool_now_secs());
    });
}

StoreResult<std::vector<QueuedMessage>> spool_dead(std::string_view owl_id, std::size_t limit) {
    return in_existing_perch<QueuedMessages>(owl_id,
                                             [&](const fs::path& perch) { return spool_dead_at(perch, limit); });
}

StoreResult<std::uint64_t> spool_revive(std::string_view owl_id, std::span<const std::int64_t> ids) {
    return in_existing_perch<std::uint64_t>(owl_id, [&](const fs::path& perch) { return spool_revive_at(perch, ids); });
}

StoreResult<SpoolDepth> spool_depth(std::string_view owl_id) {
    return in_existing_perch<SpoolDepth>(owl_id, [&](const fs::path& perch) {
        return spool_depth_at(perch, spool_now_secs());
    });
}

}  // namespace qor
