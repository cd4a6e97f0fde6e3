// The agent's side of the spool: reading the waiting rows, marking them delivered or deferred,
// dropping what is done with, and the marker that goes with them. The sending side's table,
// statements and migrations are used as they stand; this side adds to a spool, with its first
// write, the queue's columns (spool_agent_internal.h) and the index messages_waiting.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <qor/perch_path.h>

#include "base/scope_guard.h"
#include "common/owlery_places.h"
#include "common/spool_agent_internal.h"
#include "common/spool_internal.h"
#include "platform/platform.h"

namespace qor {
namespace spool_agent {

namespace fs = std::filesystem;

namespace {

// The rows that the waiting ones are found among, in the order they are handed out. Without
// it a spool of many delivered rows is read whole for every look at the few that wait.
constexpr std::string_view CREATE_WAITING_INDEX =
    "CREATE INDEX IF NOT EXISTS messages_waiting ON messages (deferred, id) WHERE delivered = 0";

constexpr std::string_view CHANGED_ROWS = "SELECT changes()";

// Readers never write: the connection refuses it, whatever a statement would do.
constexpr std::string_view QUERY_ONLY = "PRAGMA query_only=1";

// The columns an older spool may lack: the sending side's two migrated ones and the queue's.
// No name is part of another, so each is found in a text on its own.
constexpr std::string_view OPTIONAL_COLUMNS[] = {"delivered",  "deferred",    "attempts",
                                                 "not_before", "lease_until", "dead_at"};

MarkerStep remove_marker(const fs::path& perch) {
    const auto removed = platform::remove_regular_file(marker_file_in(perch));
    return removed && removed.value() == platform::FileRemoval::Removed ? MarkerStep::Removed : MarkerStep::Kept;
}

SpoolMessage read_message(const SqliteStatement& row) {
    return {row.column_int64(0),
            std::string(row.column_text(1)),
            std::string(row.column_text(2)),
            row.column_int64(3),
            row.column_int64(4),
            row.column_int64(5),
            row.column_int64(6)};
}

}  // namespace

StoreResult<SqliteConnection> open_for_writing(const fs::path& perch) {
    StoreResult<SqliteConnection> db = open_spool(perch);
    if (!db) return db;
    // Looked up first rather than tried: a write of this side then runs no failing statement
    // on a spool it has written before.
    StoreResult<std::vector<std::string>> names = table_columns(db.value().get(), "messages");
    if (!names) return failure_of(std::move(names));
    for (const std::string_view column : QUEUE_COLUMNS) {
        if (std::find(names.value().begin(), names.value().end(), column) != names.value().end()) continue;
        const std::string add = "ALTER TABLE messages ADD COLUMN " + std::string(column) +
                                " INTEGER NOT NULL DEFAULT 0";
        // Another writer may have added it since the look: that is the one failure to let pass.
        if (StoreResult<> added = sqlite_exec(db.value().get(), add); !added) {
            StoreResult<std::vector<std::string>> again = table_columns(db.value().get(), "messages");
            if (!again) return failure_of(std::move(again));
            if (std::find(again.value().begin(), again.value().end(), column) == again.value().end())
                return failure_of(std::move(added));
        }
    }
    ignore_result(sqlite_exec(db.value().get(), CREATE_WAITING_INDEX),
                  "the index only speeds up the reads; every statement works without it");
    return db;
}

StoreResult<ReadColumns> ReadColumns::of(sqlite3* db) {
    StoreResult<std::vector<std::string>> names = table_columns(db, "messages");
    if (!names) return failure_of(std::move(names));
    ReadColumns columns;
    columns.names_ = std::move(names.value());
    return columns;
}

std::string ReadColumns::operator()(std::string_view name) const {
    return std::find(names_.begin(), names_.end(), name) != names_.end() ? std::string(name) : std::string("0");
}

std::string ReadColumns::with_missing_as_zero(std::string_view text) const {
    std::string out(text);
    for (const std::string_view name : OPTIONAL_COLUMNS) {
        const std::string value = (*this)(name);
        if (value == name) continue;
        for (std::size_t at = out.find(name); at != std::string::npos; at = out.find(name, at + value.size()))
            out.replace(at, name.size(), value);
    }
    return out;
}

bool has_spool(const fs::path& perch) { return platform::name_exists(spool_file_in(perch)); }

StoreResult<std::optional<ReadSpool>> open_for_reading(const fs::path& perch) {
    if (!has_spool(perch)) return std::optional<ReadSpool>{};
    // Opened without the create flag and without a journal-mode switch. A read-only connection
    // would leave the -wal and -shm files behind; this one removes them when it is the last.
    StoreResult<SqliteFile> database = SqliteFile::of(spool_file_in(perch));
    if (!database) return failure_of(std::move(database));
    StoreResult<SqliteConnection> db = sqlite_open_existing(database.value());
    if (!db) return failure_of(std::move(db));
    if (StoreResult<> guarded = sqlite_exec(db.value().get(), QUERY_ONLY); !guarded)
        return failure_of(std::move(guarded));
    StoreResult<ReadColumns> columns = ReadColumns::of(db.value().get());
    if (!columns) return failure_of(std::move(columns));
    if (!columns.value().table()) return std::optional<ReadSpool>{};
    return std::optional<ReadSpool>{ReadSpool{std::move(db.value()), std::move(columns.value())}};
}

std::int64_t as_limit(std::size_t limit) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
}

std::string json_array_of(std::span<const std::int64_t> ids) {
    std::string text = "[";
    for (const std::int64_t id : ids) {
        if (text.size() > 1) text += ',';
        text += std::to_string(id);
    }
    return text + "]";
}

StoreResult<Messages> read_messages(SqliteStatement& statement) {
    Messages messages;
    StoreResult<> read = for_each_row(statement,
                                      [&](const SqliteStatement& row) { messages.push_back(read_message(row)); });
    if (!read) return failure_of(std::move(read));
    return messages;
}

StoreResult<QueuedMessages> read_queued(SqliteStatement& statement) {
    QueuedMessages messages;
    StoreResult<> read = for_each_row(statement, [&](const SqliteStatement& row) {
        messages.push_back(
            {read_message(row), row.column_int64(7), row.column_int64(8), row.column_int64(9), row.column_int64(10)});
    });
    if (!read) return failure_of(std::move(read));
    return messages;
}

StoreResult<std::uint64_t> run_counting(sqlite3* db, SqliteStatement& statement) {
    if (StoreResult<> ran = for_each_row(statement, [](const SqliteStatement&) {}); !ran)
        return failure_of(std::move(ran));
    StoreResult<std::int64_t> changed = single_integer(db, CHANGED_ROWS);
    if (!changed) return failure_of(std::move(changed));
    return static_cast<std::uint64_t>(std::max<std::int64_t>(changed.value(), 0));
}

StoreResult<MarkerStep> remove_marker_if_none_live(sqlite3* db, const fs::path& perch, std::int64_t now) {
    StoreResult<std::int64_t> any =
        single_integer(db, "SELECT EXISTS (SELECT 1 FROM messages WHERE " + std::string(LIVE_ROW) + ")", now);
    if (!any) return failure_of(std::move(any));
    if (any.value() != 0) return MarkerStep::Kept;
    return remove_marker(perch);
}

StoreResult<> commit_keeping_marker(SqliteTransaction& transaction, MarkerStep marker, const fs::path& perch) {
    // Armed before the commit, so that also a commit that throws leaves the marker.
    ScopeGuard restore([&]() noexcept {
        if (marker == MarkerStep::Removed) mark_has_messages(perch);
    });
    StoreResult<> committed = transaction.commit();
    if (committed) restore.cancel();
    return committed;
}

}  // namespace spool_agent

namespace {

namespace fs = std::filesystem;
using namespace spool_agent;

// In each statement ?1 is now, in whole seconds since 1970.
const std::string TAKE_WAITING =
    "UPDATE messages SET delivered = 1 WHERE id IN (SELECT id FROM messages WHERE " + std::string(WAITING_ROW) +
    " ORDER BY deferred, id LIMIT ?2) RETURNING id, from_id, body, created_at, ttl_seconds, delivered, deferred";
const std::string PURGE_DONE =
    "DELETE FROM messages WHERE delivered <> 0 OR (ttl_seconds > 0 AND created_at + ttl_seconds <= ?1)";
// Here ?1 is a JSON array of ids. Each statement touches only the rows it has something to do
// for, and so counts only those. Any value but 0 in delivered or deferred means that state,
// whoever wrote it, and is kept as it is rather than rewritten as 1.
constexpr std::string_view ACK_IDS =
    "UPDATE messages SET delivered = 1 WHERE id IN (SELECT value FROM json_each(?1)) AND delivered = 0";
// A delivered row comes back as waiting and one not deferred yet becomes deferred; a waiting
// row that is deferred already has nothing to change.
constexpr std::string_view DEFER_IDS =
    "UPDATE messages SET delivered = 0, deferred = CASE WHEN deferred = 0 THEN 1 ELSE deferred END "
    "WHERE id IN (SELECT value FROM json_each(?1)) AND (delivered <> 0 OR deferred = 0)";

// sql with ?1 bound to text (ids) or to an integer (now), run on db; the rows it changed.
StoreResult<std::uint64_t> run_changing(sqlite3* db, std::string_view sql, std::optional<std::string_view> text,
                                        std::optional<std::int64_t> integer) {
    StoreResult<SqliteStatement> statement = SqliteStatement::prepare(db, sql);
    if (!statement) return failure_of(std::move(statement));
    if (text) {
        if (auto bound = statement.value().bind_text(1, *text); !bound) return failure_of(std::move(bound));
    }
    if (integer) {
        if (auto bound = statement.value().bind_int64(1, *integer); !bound) return failure_of(std::move(bound));
    }
    return run_counting(db, statement.value());
}

}  // namespace

StoreResult<SqliteConnection> open_spool_for_agent(const fs::path& perch) { return open_for_writing(perch); }

StoreResult<Messages> spool_pending_at(const fs::path& perch, std::size_t limit, std::int64_t now) {
    if (limit == 0) return Messages{};
    StoreResult<std::optional<ReadSpool>> spool = open_for_reading(perch);
    if (!spool) return failure_of(std::move(spool));
    if (!spool.value()) return Messages{};
    return spool_pending_on(spool.value()->db.get(), limit, now);
}

StoreResult<Messages> spool_pending_on(sqlite3* db, std::size_t limit, std::int64_t now, std::size_t body_budget,
                                       const std::function<bool(std::int64_t id)>& skip) {
    if (limit == 0) return Messages{};
    StoreResult<ReadColumns> read_columns = ReadColumns::of(db);
    if (!read_columns) return failure_of(std::move(read_columns));
    const ReadColumns& columns = read_columns.value();
    if (!columns.table()) return Messages{};
    // A missing column is 0 in every row: it selects all of them and orders none. (A constant
    // in ORDER BY would name a result column.)
    const std::string sql = columns.with_missing_as_zero(
                                "SELECT id, from_id, body, created_at, ttl_seconds, delivered, deferred FROM "
                                "messages WHERE " +
                                std::string(WAITING_ROW)) +
                            " ORDER BY " + (columns("deferred") == "deferred" ? "deferred, id" : "id") + " LIMIT ?2";
    StoreResult<SqliteStatement> query = SqliteStatement::prepare(db, sql);
    if (!query) return failure_of(std::move(query));
    if (auto bound = query.value().bind_int64(1, now); !bound) return failure_of(std::move(bound));
    if (auto bound = query.value().bind_int64(2, as_limit(limit)); !bound) return failure_of(std::move(bound));
    // Stepped by hand, so that the rows stop at the budget: a batch of large bodies does not
    // pin their sum in memory.
    Messages messages;
    std::size_t bodies = 0;
    while (bodies < body_budget) {
        StoreResult<Step> step = query.value().step();
        if (!step) return failure_of(std::move(step));
        if (step.value() == Step::Done) break;
        if (skip && skip(query.value().column_int64(0))) continue;
        messages.push_back(read_message(query.value()));
        bodies += messages.back().body.size();
    }
    return messages;
}

StoreResult<Messages> spool_take_at(const fs::path& perch, std::size_t limit, std::int64_t now) {
    if (limit == 0 || !has_spool(perch)) return Messages{};
    StoreResult<SqliteConnection> db = open_for_writing(perch);
    if (!db) return failure_of(std::move(db));
    return spool_take_on(db.value().get(), perch, limit, now);
}

StoreResult<Messages> spool_take_on(sqlite3* db, const fs::path& perch, std::size_t limit, std::int64_t now) {
    if (limit == 0) return Messages{};
    StoreResult<SqliteTransaction> transaction = SqliteTransaction::begin(db, SqliteTransaction::Kind::Write);
    if (!transaction) return failure_of(std::move(transaction));

    StoreResult<SqliteStatement> take = SqliteStatement::prepare(db, TAKE_WAITING);
    if (!take) return failure_of(std::move(take));
    if (auto bound = take.value().bind_int64(1, now); !bound) return failure_of(std::move(bound));
    if (auto bound = take.value().bind_int64(2, as_limit(limit)); !bound) return failure_of(std::move(bound));
    StoreResult<Messages> taken = read_messages(take.value());
    if (!taken) return taken;
    // RETURNING gives the rows in no set order.
    std::sort(taken.value().begin(), taken.value().end(), [](const SpoolMessage& a, const SpoolMessage& b) {
        return std::pair(a.deferred, a.id) < std::pair(b.deferred, b.id);
    });

    // Leased and deferred rows keep the marker even when none waits now: they come back.
    StoreResult<MarkerStep> marker = remove_marker_if_none_live(db, perch, now);
    if (!marker) return failure_of(std::move(marker));
    if (StoreResult<> committed = commit_keeping_marker(transaction.value(), marker.value(), perch); !committed)
        return failure_of(std::move(committed));
    return taken;
}

StoreResult<std::uint64_t> spool_ack_at(const fs::path& perch, std::span<const std::int64_t> ids, std::int64_t now) {
    if (ids.empty() || !has_spool(perch)) return std::uint64_t{0};
    StoreResult<SqliteConnection> db = open_for_writing(perch);
    if (!db) return failure_of(std::move(db));
    return spool_ack_on(db.value().get(), perch, ids, now);
}

StoreResult<std::uint64_t> spool_ack_on(sqlite3* db, const fs::path& perch, std::span<const std::int64_t> ids,
                                        std::int64_t now) {
    if (ids.empty()) return std::uint64_t{0};
    StoreResult<SqliteTransaction> transaction = SqliteTransaction::begin(db, SqliteTransaction::Kind::Write);
    if (!transaction) return failure_of(std::move(transaction));
    const std::string id_list = json_array_of(ids);
    StoreResult<std::uint64_t> changed = run_changing(db, ACK_IDS, id_list, std::nullopt);
    if (!changed) return changed;
    StoreResult<MarkerStep> marker = remove_marker_if_none_live(db, perch, now);
    if (!marker) return failure_of(std::move(marker));
    if (StoreResult<> committed = commit_keeping_marker(transaction.value(), marker.value(), perch); !committed)
        return failure_of(std::move(committed));
    return changed;
}

StoreResult<std::uint64_t> spool_defer_at(const fs::path& perch, std::span<const std::int64_t> ids) {
    if (ids.empty() || !has_spool(perch)) return std::uint64_t{0};
    StoreResult<SqliteConnection> db = open_for_writing(perch);
    if (!db) return failure_of(std::move(db));
    // One statement, so one transaction of its own.
    const std::string id_list = json_array_of(ids);
    StoreResult<std::uint64_t> changed = run_changing(db.value().get(), DEFER_IDS, id_list, std::nullopt);
    if (!changed) return changed;
    // Only now, with the rows committed as waiting, may an agent that sees the marker look.
    if (changed.value() > 0) mark_has_messages(perch);
    return changed;
}

StoreResult<std::uint64_t> spool_purge_at(const fs::path& perch, std::int64_t now) {
    if (!has_spool(perch)) return std::uint64_t{0};
    StoreResult<SqliteConnection> db = open_for_writing(perch);
    if (!db) return failure_of(std::move(db));
    // Only rows that do not wait go, so the marker's truth does not change.
    return run_changing(db.value().get(), PURGE_DONE, std::nullopt, now);
}

StoreResult<Messages> spool_pending(std::string_view owl_id, std::size_t limit) {
    return in_existing_perch<Messages>(owl_id, [&](const fs::path& perch) {
        return spool_pending_at(perch, limit, spool_now_secs());
    });
}

StoreResult<std::uint64_t> spool_ack(std::string_view owl_id, std::span<const std::int64_t> ids) {
    return in_existing_perch<std::uint64_t>(owl_id, [&](const fs::path& perch) {
        return spool_ack_at(perch, ids, spool_now_secs());
    });
}

StoreResult<Messages> spool_take(std::string_view owl_id, std::size_t limit) {
    return in_existing_perch<Messages>(owl_id, [&](const fs::path& perch) {
        return spool_take_at(perch, limit, spool_now_secs());
    });
}

StoreResult<std::uint64_t> spool_defer(std::string_view owl_id, std::span<const std::int64_t> ids) {
    return in_existing_perch<std::uint64_t>(owl_id, [&](const fs::path& perch) { return spool_defer_at(perch, ids); });
}

StoreResult<std::uint64_t> spool_purge(std::string_view owl_id) {
    return in_existing_perch<std::uint64_t>(owl_id, [&](const fs::path& perch) {
        return spool_purge_at(perch, spool_now_secs());
    });
}

}  // namespace qor
