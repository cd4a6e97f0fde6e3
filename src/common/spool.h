// The spool: an agent's queue of messages that could not be delivered live, a SQLite
// database "spool.db" in the agent's perch, flagged by the empty marker ".has-messages".
//
// Every operation opens its own connection and closes it before returning. Safe to call from
// several threads and processes at once; SQLite coordinates the writers (WAL, busy timeout).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/sqlite.h"
#include "common/store_error.h"

namespace qor {

inline constexpr std::string_view SPOOL_FILE_NAME = "spool.db";
inline constexpr std::string_view HAS_MESSAGES_MARKER = ".has-messages";

// Queues one message in the perch of owl_id. Refuses an id (or inferred parent id) that is
// not a safe path component with StoreError::Kind::UnsafeId before touching the disk. Raises
// qor::FatalError when the home or owlery directory cannot be created.
StoreResult<> spool_enqueue(std::string_view owl_id, std::string_view sender_id, std::string_view body);

// The refusal spool_enqueue gives owl_id before it touches the disk: StoreError::Kind::UnsafeId
// when owl_id, or the parent id its perch nests under, is not a safe path component; success
// otherwise. Pure: creates and reads nothing.
StoreResult<> check_spool_id(std::string_view owl_id);

// Queues one message in the spool of perch_dir, then writes the marker as mark_has_messages
// does; a marker that could not be written while the connection was open is tried once more
// after it is closed. A marker that is not written does not fail the enqueue. On error no row
// and no marker were written.
StoreResult<> spool_enqueue_at(const std::filesystem::path& perch_dir, std::string_view sender_id,
                               std::string_view body);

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

}  // namespace qor
