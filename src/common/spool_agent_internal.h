// What the agent side's operations on a spool share: the queue's columns and the statements'
// common texts, the connections they read and write through, the marker's steps and the
// small helpers of their statements. For spool_agent.cpp and spool_queue.cpp only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <qor/spool.h>

#include <qor/perch_path.h>

#include "base/scope_guard.h"
#include "common/owlery_places.h"
#include "platform/platform.h"
#include "sqlite/sqlite.h"

namespace qor::spool_agent {

// The columns this side adds to a spool with its first write, each "INTEGER NOT NULL
// DEFAULT 0", so that every row, also one a program of the sending side inserts later, starts
// with 0 in each: no attempt yet, no delay, no lease, no dead letter.
inline constexpr std::string_view QUEUE_COLUMNS[] = {"attempts", "not_before", "lease_until", "dead_at"};

// The rows that may still reach the agent: not delivered, not expired and no dead letter; in
// each statement ?1 is now, in whole seconds since 1970. While one is there the marker stays.
inline constexpr std::string_view LIVE_ROW =
    "delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds > ?1) AND dead_at = 0";
// Of those, the ones that are handed out now: no delay and no lease running.
inline constexpr std::string_view WAITING_ROW =
    "delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds > ?1) AND dead_at = 0 AND not_before <= ?1 "
    "AND lease_until <= ?1";
// Every column of a row, the queue's after the sending side's.
inline constexpr std::string_view QUEUED_COLUMNS =
    "id, from_id, body, created_at, ttl_seconds, delivered, deferred, attempts, not_before, lease_until, dead_at";

using Messages = std::vector<SpoolMessage>;
using QueuedMessages = std::vector<QueuedMessage>;

// The sending side's open sequence (which brings older tables up to date), then this side's
// columns, each added when missing, and its index. Every write of this side goes through it,
// so the statements of the writers may name every queue column.
StoreResult<SqliteConnection> open_for_writing(const std::filesystem::path& perch);

// Which columns the table of a spool opened for reading has: an older spool, or one only the
// sending side has written, lacks some, and they read as 0, as their migration would give
// them.
class ReadColumns {
public:
    static StoreResult<ReadColumns> of(sqlite3* db);

    bool table() const noexcept { return !names_.empty(); }
    // name itself, or "0" when the table lacks it.
    std::string operator()(std::string_view name) const;
    // text (LIVE_ROW, WAITING_ROW, QUEUED_COLUMNS, ...) with each column that an older spool
    // may lack (delivered, deferred and the queue's) read as 0 where the table lacks it.
    std::string with_missing_as_zero(std::string_view text) const;

private:
    std::vector<std::string> names_;
};

// A spool opened for reading only: its connection, or nothing when the perch has no spool
// (nothing is created then) or the spool has no table.
struct ReadSpool {
    SqliteConnection db;
    ReadColumns columns;
};
StoreResult<std::optional<ReadSpool>> open_for_reading(const std::filesystem::path& perch);

bool has_spool(const std::filesystem::path& perch);

std::int64_t as_limit(std::size_t limit);
// [1,2,3]: the ids for json_each(?n).
std::string json_array_of(std::span<const std::int64_t> ids);

// The rows that sql returns, in the sending side's columns or in QUEUED_COLUMNS.
StoreResult<Messages> read_messages(SqliteStatement& statement);
StoreResult<QueuedMessages> read_queued(SqliteStatement& statement);

// Runs the prepared statement to its end and counts the rows it changed.
StoreResult<std::uint64_t> run_counting(sqlite3* db, SqliteStatement& statement);

// The marker's steps inside a write transaction. No enqueue can commit before the transaction
// does, and each writes its marker only after its own commit, so a row that comes later
// brings its marker back. A marker that cannot be removed stays: it only makes the agent look
// once more.
enum class MarkerStep { Kept, Removed };
StoreResult<MarkerStep> remove_marker_if_none_live(sqlite3* db, const std::filesystem::path& perch, std::int64_t now);
// Commits transaction; when that fails after the marker was removed, the rows still wait, so
// the marker is written again before the failure is returned.
StoreResult<> commit_keeping_marker(SqliteTransaction& transaction, MarkerStep marker,
                                    const std::filesystem::path& perch);

}  // namespace qor::spool_agent

namespace qor {

// The door of the agent's side: the id checked once and its perch found without creating
// anything, then read(perch directory). A missing owlery means that no perch exists either:
// the answer is then nothing, as for an empty spool.
template <class T, class Read>
StoreResult<T> in_existing_perch(std::string_view owl_id, Read&& read) {
    const Home home = Home::resolve();
    Result<Perch, StoreError> perch = perch_or_refusal(home, owl_id);
    if (!perch) return failure_of(std::move(perch));
    if (!platform::name_exists(home.owlery())) return T{};
    return read(perch.value().dir());
}

}  // namespace qor
