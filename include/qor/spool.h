// The spool: an agent's queue of messages that could not be delivered live, a SQLite
// database "spool.db" in the agent's perch, flagged by the empty marker ".has-messages".
//
// Every operation opens its own connection and closes it before returning. Safe to call from
// several threads and processes at once; SQLite coordinates the writers (WAL, busy timeout).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <qor/owlery.h>
#include <qor/store_error.h>

namespace qor {


// Queues one message in the perch of owl_id (see perch_dir_for), creating the perch and its
// spool when missing, then writes the marker; success once the row is stored (a failed marker
// write is ignored). Refuses an id (or inferred parent id) that is not a safe path component
// with StoreError::Kind::UnsafeId before touching the disk; otherwise SQLite's error or the
// file system's, with no row and no marker written. Raises qor::FatalError when the home or
// owlery directory cannot be created or the system clock reads before 1970.
StoreResult<> spool_enqueue(std::string_view owl_id, std::string_view sender_id, std::string_view body);

// ---------------------------------------------------------------------------------------
// The agent's side: reading its own spool. A row waits while delivered = 0 and it has not
// expired (ttl_seconds > 0 and created_at + ttl_seconds <= now); expired rows are never
// returned. Order everywhere: deferred, then id.
//
// A missing home, owlery, perch or spool.db is an empty spool: the calls give nothing or 0 and
// create nothing. An unsafe id is refused with StoreError::Kind::UnsafeId, as spool_enqueue
// refuses it, before anything is touched; otherwise a failure is SQLite's error. The writers
// (take, ack, defer, purge) run the sending side's open sequence, which brings an older table
// up to date, and add the index messages_waiting when it is missing. Each raises
// qor::FatalError when no home can be determined or the clock reads before 1970. See
// doc/agent-spool.md for the guarantees of each road.

// One row of the messages table, every column.
struct SpoolMessage {
    std::int64_t id = 0;
    std::string from_id;
    std::string body;
    std::int64_t created_at = 0;
    std::int64_t ttl_seconds = 0;
    std::int64_t delivered = 0;
    std::int64_t deferred = 0;

    friend bool operator==(const SpoolMessage&, const SpoolMessage&) = default;
};

// Up to limit waiting messages, as stored. Changes and creates nothing: the spool is opened
// without the create flag, and so that it can take SQLite's -wal and -shm files away again.
// A spool without the delivered or deferred column reads 0 for it.
StoreResult<std::vector<SpoolMessage>> spool_pending(std::string_view owl_id, std::size_t limit);
// Marks those of the rows that are not delivered (delivered = 0) delivered = 1 and, when no
// row waits any more, removes the marker, in one transaction; how many rows changed (unknown,
// repeated and already delivered ids count 0, and a delivered row keeps its value, whatever it
// is). With spool_pending first: at least once.
StoreResult<std::uint64_t> spool_ack(std::string_view owl_id, std::span<const std::int64_t> ids);
// spool_pending and spool_ack in one transaction: at most once. The rows as they now stand,
// delivered = 1. Removes the marker when no row waits any more.
StoreResult<std::vector<SpoolMessage>> spool_take(std::string_view owl_id, std::size_t limit);
// Sets deferred = 1 and delivered = 0 on those rows, then writes the marker when any changed;
// how many changed (unknown ids, and rows deferred and waiting already, count 0). A row whose
// deferred holds another value than 0 is deferred already and keeps that value.
StoreResult<std::uint64_t> spool_defer(std::string_view owl_id, std::span<const std::int64_t> ids);
// Removes the rows that are delivered (delivered other than 0) or expired; how many went.
// Waiting rows, and so the marker, stay as they are.
StoreResult<std::uint64_t> spool_purge(std::string_view owl_id);

}  // namespace qor
