// The floor of the agent's side of the spool: a take written straight against the SQLite C
// API, with the same statements as spool_take and nothing between the caller and SQLite.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <qor/spool.h>

namespace qor::bench {

// The spool's open sequence and the index of waiting rows, BEGIN IMMEDIATE, the update that
// marks up to limit waiting rows delivered and returns them (sorted by deferred, then id),
// the look for rows still waiting when limit were taken, unlink(marker) when none is left,
// COMMIT and close; the rows come back in the library's value type. SQLITE_OK or the SQLite result code that stopped
// it.
int raw_spool_take(const char* db_path, const char* marker_path, std::int64_t limit, std::int64_t now,
                   std::vector<SpoolMessage>* taken);

// spool_lease's statements the same way: the open sequence and the index, BEGIN IMMEDIATE,
// the retirement of spent rows, the lease that returns the rows (sorted), the marker's look,
// COMMIT and close.
int raw_spool_lease(const char* db_path, const char* marker_path, std::int64_t limit, std::int64_t now,
                    std::int64_t lease_seconds, std::int64_t max_attempts, std::vector<QueuedMessage>* leased);
// spool_ack's: the ack of the ids in id_array (a JSON array) and the marker's look, in one
// write transaction; *changed is how many rows the ack changed.
int raw_spool_ack(const char* db_path, const char* marker_path, const std::string& id_array, std::int64_t now,
                  std::int64_t* changed);
// spool_depth's one statement on a connection opened without the create flag.
int raw_spool_depth(const char* db_path, std::int64_t now, SpoolDepth* depth);

}  // namespace qor::bench
