// The floors of the two SQLite stores: the spool's and the registry's work written straight
// against the SQLite C API, with nothing between the caller and SQLite. The benchmarks put
// the library's operations beside these.
//
// Each function returns SQLITE_OK or the SQLite result code that stopped it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qor::bench {

struct RawCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close(db); }
};
using RawConnection = std::unique_ptr<sqlite3, RawCloser>;

// The spool's open sequence: open_v2 (read-write, create, URI, no mutex), extended codes,
// busy timeout 5000, PRAGMA journal_mode='WAL', PRAGMA busy_timeout=5000, the create
// statement and the two migrations (their errors ignored). On success *out holds the
// connection.
int raw_spool_open(const char* db_path, RawConnection* out);

// The spool's insert on an open connection, created_at the current whole seconds.
int raw_spool_insert(sqlite3* db, std::string_view sender_id, std::string_view body);

// Open sequence, insert, close: what one enqueue must do inside SQLite.
int raw_spool_enqueue(const char* db_path, std::string_view sender_id, std::string_view body);

// The registry's open sequence and "SELECT address FROM agents WHERE id = ?1", then close.
// *address is empty when there is no row.
int raw_registry_lookup(const char* registry_path, std::string_view owl_id, std::string* address);

// The address, pid and started of owl_id's row, read with the raw open sequence and one
// statement. SQLITE_OK when the read worked (address empty when there is no row).
int raw_registry_row(const char* registry_path, std::string_view owl_id, std::string* address, std::int64_t* pid,
                     std::string* started);

// Runs sql on db; throws std::runtime_error with SQLite's message on failure. For setup only.
void exec_or_throw(sqlite3* db, const std::string& sql);

// Writes the registry row of an agent (creating the file and table when missing), as the
// agents' own registration would. Throws std::runtime_error on failure; for setup only.
void register_agent(const std::string& registry_path, std::string_view owl_id, std::string_view address,
                    std::uint32_t pid);

}  // namespace qor::bench
