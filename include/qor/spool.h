// The spool: an agent's queue of messages that could not be delivered live, a SQLite
// database "spool.db" in the agent's perch, flagged by the empty marker ".has-messages".
//
// Every operation opens its own connection and closes it before returning. Safe to call from
// several threads and processes at once; SQLite coordinates the writers (WAL, busy timeout).
#pragma once

#include <string_view>

#include <qor/store_error.h>

namespace qor {

inline constexpr std::string_view SPOOL_FILE_NAME = "spool.db";
inline constexpr std::string_view HAS_MESSAGES_MARKER = ".has-messages";

// Queues one message in the perch of owl_id (see perch_dir_for), creating the perch and its
// spool when missing, then writes the marker; success once the row is stored (a failed marker
// write is ignored). Refuses an id (or inferred parent id) that is not a safe path component
// with StoreError::Kind::UnsafeId before touching the disk; otherwise SQLite's error or the
// file system's, with no row and no marker written. Raises qor::FatalError when the home or
// owlery directory cannot be created or the system clock reads before 1970.
StoreResult<> spool_enqueue(std::string_view owl_id, std::string_view sender_id, std::string_view body);

// The refusal spool_enqueue gives owl_id before it touches the disk: StoreError::Kind::UnsafeId
// when owl_id, or the parent id its perch nests under, is not a safe path component; success
// otherwise. Pure: creates and reads nothing.
StoreResult<> check_spool_id(std::string_view owl_id);

}  // namespace qor
