// The SQLite connection as an owned handle, shared by the spool and the registry. The C API
// header stays out of here; sqlite3 is only named.
#pragma once

#include <memory>

struct sqlite3;

namespace qor {

struct SqliteCloser {
    void operator()(sqlite3* db) const noexcept;
};

// An open connection, closed when released.
using SqliteConnection = std::unique_ptr<sqlite3, SqliteCloser>;

}  // namespace qor
