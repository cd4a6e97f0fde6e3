// The parts of the spool below spool_enqueue: the store at a given perch directory, its
// connection and its clock. For the library and its tests; not part of the public surface.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <qor/perch_path.h>
#include <qor/spool.h>

#include "sqlite/sqlite.h"

namespace qor {

// Queues one message in the spool of perch_dir, then writes the marker as mark_has_messages
// does; a marker that could not be written while the connection was open is tried once more
// after it is closed. A marker that is not written does not fail the enqueue. On error no row
// and no marker were written.
StoreResult<> spool_enqueue_at(const std::filesystem::path& perch_dir, std::string_view sender_id,
                               std::string_view body);

// spool_enqueue_at that also says which row the message became; ttl_seconds is the row's
// time to live (the insert's fourth parameter), 0 for none.
StoreResult<std::int64_t> spool_insert_at(const std::filesystem::path& perch_dir, std::string_view sender_id,
                                          std::string_view body, std::int64_t ttl_seconds = 0);

// spool_insert_at on a connection the caller keeps open to perch_dir's spool (open_spool's):
// the row, then the marker when it is not there already, without the open and the close.
StoreResult<std::int64_t> spool_insert_on(sqlite3* db, const std::filesystem::path& perch_dir,
                                          std::string_view sender_id, std::string_view body);

// spool_enqueue for a perch already made from home: creates the home and the owlery (raising
// their qor::FatalError), then spool_insert_at in the perch; the row's id.
StoreResult<std::int64_t> spool_enqueue_in(const Home& home, const Perch& perch, std::string_view sender_id,
                                           std::string_view body, std::int64_t ttl_seconds = 0);

// Opens perch_dir / "spool.db", creating the perch directory, the database and its table
// when missing and adding the columns older spools lack.
StoreResult<SqliteConnection> open_spool(const std::filesystem::path& perch_dir);

// Whole seconds since 1970-01-01T00:00:00Z. Raises qor::FatalError for an earlier clock.
std::int64_t spool_now_secs();
// The same for a given reading of the system clock (the fraction of a second dropped).
std::int64_t secs_since_epoch(std::chrono::system_clock::time_point now);

// Makes perch_dir / ".has-messages" an empty regular file, creating the perch directory when
// missing. Never follows a link at that name and never blocks: a link, a FIFO, a directory or
// anything else that is not a regular file is left as it is. Failures are ignored.
void mark_has_messages(const std::filesystem::path& perch_dir) noexcept;

// ---------------------------------------------------------------------------------------
// The agent's side at a given perch directory and time (now, in whole seconds since 1970),
// below spool_pending, spool_take and the rest. A perch without "spool.db" gives nothing and
// nothing is created for it. The writers run the open sequence of open_spool and add the
// index messages_waiting when it is missing.

StoreResult<std::vector<SpoolMessage>> spool_pending_at(const std::filesystem::path& perch_dir, std::size_t limit,
                                                        std::int64_t now);
StoreResult<std::vector<SpoolMessage>> spool_take_at(const std::filesystem::path& perch_dir, std::size_t limit,
                                                     std::int64_t now);
StoreResult<std::uint64_t> spool_ack_at(const std::filesystem::path& perch_dir, std::span<const std::int64_t> ids,
                                        std::int64_t now);
StoreResult<std::uint64_t> spool_defer_at(const std::filesystem::path& perch_dir, std::span<const std::int64_t> ids);
StoreResult<std::uint64_t> spool_purge_at(const std::filesystem::path& perch_dir, std::int64_t now);

// The queue operations of spool.h at a given perch directory and time.
StoreResult<std::vector<QueuedMessage>> spool_lease_at(const std::filesystem::path& perch_dir, std::size_t limit,
                                                       std::int64_t now, std::int64_t lease_seconds,
                                                       std::int64_t max_attempts);
StoreResult<std::uint64_t> spool_defer_for_at(const std::filesystem::path& perch_dir,
                                              std::span<const std::int64_t> ids, std::int64_t now,
                                              std::int64_t delay_seconds, std::int64_t max_attempts);
StoreResult<std::uint64_t> spool_delete_at(const std::filesystem::path& perch_dir, std::int64_t id, std::int64_t now);
StoreResult<std::uint64_t> spool_purge_by_at(const std::filesystem::path& perch_dir, SpoolPurgeRules rules,
                                             std::int64_t now);
StoreResult<std::vector<QueuedMessage>> spool_dead_at(const std::filesystem::path& perch_dir, std::size_t limit);
StoreResult<std::uint64_t> spool_revive_at(const std::filesystem::path& perch_dir, std::span<const std::int64_t> ids);
StoreResult<SpoolDepth> spool_depth_at(const std::filesystem::path& perch_dir, std::int64_t now);

// The same reads and changes on a connection to perch_dir's spool that the caller keeps open
// (open_spool's, with the index added), each in a transaction of its own, none left open.
// spool_pending_on leaves out the rows whose id skip names (they count towards limit), and
// stops early once the bodies read reach body_budget bytes (at least one row).
StoreResult<std::vector<SpoolMessage>> spool_pending_on(sqlite3* db, std::size_t limit, std::int64_t now,
                                                        std::size_t body_budget = SIZE_MAX,
                                                        const std::function<bool(std::int64_t id)>& skip = {});
StoreResult<std::vector<SpoolMessage>> spool_take_on(sqlite3* db, const std::filesystem::path& perch_dir,
                                                     std::size_t limit, std::int64_t now);
StoreResult<std::uint64_t> spool_ack_on(sqlite3* db, const std::filesystem::path& perch_dir,
                                        std::span<const std::int64_t> ids, std::int64_t now);
// open_spool, then the index messages_waiting that the agent's reads use (when it can be made).
StoreResult<SqliteConnection> open_spool_for_agent(const std::filesystem::path& perch_dir);

}  // namespace qor
