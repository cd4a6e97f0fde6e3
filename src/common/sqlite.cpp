/*
 * Releases a connection through sqlite3_close_v2, which tolerates statements still unfinalized.
 */
#include "common/sqlite.h"

#include <sqlite3.h>

namespace qor {

void SqliteCloser::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

}  // namespace qor
