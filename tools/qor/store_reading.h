// Reading the stores of a home the way an inspection must: only databases that exist are
// opened, without the create flag, and every connection is closed before a call returns, so
// SQLite's -wal and -shm files go with it unless an agent holds the database open too.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.h"
#include "common/store_error.h"
#include "records.h"

namespace qor::cli {

// The value of a column (from 0) of the row that statement's last step made ready.
StoredValue read_column(const SqliteStatement& statement, int column);

// The column names of table, in order; none when the database has no such table.
StoreResult<std::vector<std::string>> table_columns(sqlite3* db, std::string_view table);

// True when the path names something (a file, a directory, a link to either). Errors of the
// look-up count as "not there".
bool path_exists(const std::filesystem::path& path);

// A blob as SQL writes it: x'' and its bytes in lower-case hexadecimal.
std::string blob_literal(std::string_view bytes);

// The UTF-8 text of a path, as it is shown and written into JSON.
std::string path_text(const std::filesystem::path& path);

}  // namespace qor::cli
