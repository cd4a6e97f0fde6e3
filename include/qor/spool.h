// The spool: an agent's queue of messages that could not be delivered live, a SQLite
// database "spool.db" in the agent's perch, flagged by the empty marker ".has-messages".
//
// Every operation opens its own connection and closes it before returning. Safe to call from
// several threads and processes at once; SQLite coordinates the writers (WAL, busy timeout).
#pragma once

#include <chrono>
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

// spool_enqueue with a time to live: the row's ttl_seconds is ttl (whole seconds; 0 or less
// never expires), and after created_at + ttl_seconds the message is no longer handed out and
// spool_purge removes it. The row's id.
StoreResult<std::int64_t> spool_enqueue_with_ttl(std::string_view owl_id, std::string_view sender_id,
                                                 std::string_view body, std::chrono::seconds ttl);

// ---------------------------------------------------------------------------------------
// The agent's side: reading its own spool. A row waits while delivered = 0, it has not
// expired (ttl_seconds > 0 and created_at + ttl_seconds <= now), it is not a dead letter, it
// is not deferred to a later time and it is not held by a lease (see the queue operations
// below); only waiting rows are handed out. Order everywhere: deferred, then id.
//
// A missing home, owlery, perch or spool.db is an empty spool: the calls give nothing or 0 and
// create nothing. An unsafe id is refused with StoreError::Kind::UnsafeId, as spool_enqueue
// refuses it, before anything is touched; otherwise a failure is SQLite's error. The writers
// (take, ack, defer, purge and the queue's below) run the sending side's open sequence, which
// brings an older table up to date, then add the queue's columns and the index
// messages_waiting when they are missing. Each raises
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

// ---------------------------------------------------------------------------------------
// The queue operations: leases, delays, attempts and dead letters. They keep their state in
// four columns that the agent side adds to the table the first time it writes (ALTER TABLE
// ... ADD COLUMN with a default of 0, so that a program that knows only the sending side's
// columns still enqueues and reads): attempts, not_before, lease_until and dead_at, the
// times in whole seconds since 1970. A spool that lacks them reads 0 for each. Every
// message has its attempts counted: one for each hand-out under a lease, and one for each
// defer of a row that was not leased. A message whose attempts reach the limit becomes a
// dead letter: kept and listed by spool_dead, never handed out, until spool_revive.

inline constexpr std::int64_t DEFAULT_MAX_ATTEMPTS = 10;

// A row with the queue's state beside it.
struct QueuedMessage {
    SpoolMessage message;
    std::int64_t attempts = 0;     // hand-outs under a lease and defers so far
    std::int64_t not_before = 0;   // deferred until then; 0 for no delay
    std::int64_t lease_until = 0;  // leased until then; 0 when never leased
    std::int64_t dead_at = 0;      // set aside as a dead letter then; 0 while it is none

    friend bool operator==(const QueuedMessage&, const QueuedMessage&) = default;
};

// The spool's messages that are neither delivered nor expired, by state. A message is dead
// when it is a dead letter; else leased while its lease runs; else deferred while its delay
// runs; else waiting.
struct SpoolDepth {
    std::uint64_t waiting = 0;
    std::uint64_t leased = 0;
    std::uint64_t deferred = 0;
    std::uint64_t dead = 0;

    friend bool operator==(const SpoolDepth&, const SpoolDepth&) = default;
};

// Hands out up to limit waiting messages under a lease of lease (at least one second): each
// gets one more attempt and is not handed out again until the lease has run out, when it
// waits again unless spool_ack, spool_defer_for or spool_delete came first (at least once,
// with a visibility timeout). Before that, every waiting message whose attempts reached
// max_attempts becomes a dead letter instead. In one transaction; the marker stays while any
// message is leased, deferred or waiting. A lease under a second counts as one second, a
// max_attempts under 1 as 1.
StoreResult<std::vector<QueuedMessage>> spool_lease(std::string_view owl_id, std::size_t limit,
                                                    std::chrono::seconds lease,
                                                    std::int64_t max_attempts = DEFAULT_MAX_ATTEMPTS);
// Defers those messages (delivered or not) for delay (0 or more): each waits again, not
// before now + delay, with its lease ended; one that was not leased gets one more attempt,
// and one whose attempts reach max_attempts becomes a dead letter. Writes the marker when any
// changed; how many changed (unknown ids and dead letters count 0).
StoreResult<std::uint64_t> spool_defer_for(std::string_view owl_id, std::span<const std::int64_t> ids,
                                           std::chrono::seconds delay,
                                           std::int64_t max_attempts = DEFAULT_MAX_ATTEMPTS);
// Removes the one message with this id, whatever its state; 1 when it went, 0 for an unknown
// id. Removes the marker when no message is left leased, deferred or waiting.
StoreResult<std::uint64_t> spool_delete(std::string_view owl_id, std::int64_t id);

// Which rows spool_purge_by removes; any combination.
struct SpoolPurgeRules {
    bool delivered = false;  // delivered other than 0
    bool expired = false;    // ttl_seconds > 0 and created_at + ttl_seconds <= now
    bool dead = false;       // dead letters not delivered
};
// Removes the rows that match any chosen rule; how many went. No rule chosen removes
// nothing. spool_purge is spool_purge_by with delivered and expired.
StoreResult<std::uint64_t> spool_purge_by(std::string_view owl_id, SpoolPurgeRules rules);

// Up to limit dead letters (not delivered), by id. Changes and creates nothing.
StoreResult<std::vector<QueuedMessage>> spool_dead(std::string_view owl_id, std::size_t limit);
// Brings those dead letters back: each waits again at once, with its attempts at 0, and the
// marker is written when any changed; how many changed (ids of other rows count 0).
StoreResult<std::uint64_t> spool_revive(std::string_view owl_id, std::span<const std::int64_t> ids);
// The counts of SpoolDepth, read in one statement. Changes and creates nothing.
StoreResult<SpoolDepth> spool_depth(std::string_view owl_id);

}  // namespace qor
