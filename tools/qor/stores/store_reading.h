// Reading the stores of a home the way an inspection must: only databases that exist are
// opened, without the create flag, and every connection is closed before a call returns, so
// SQLite's -wal and -shm files go with it unless an agent holds the database open too.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <qor/store_error.h>

#include "inspection/home_inspection.h"
#include "stores/records.h"

namespace qor::cli {

// A StoreError for a file that cannot be looked at or opened: message names it, cause says why.
StoreError io_failure(std::string message, std::error_code cause);

// An existing database opened to read one table, with that table's column names in order.
struct OpenTable {
    SqliteConnection db;
    std::vector<std::string> columns;
};

// Opens file with sqlite_open_existing when it is there and holds table. Nothing, and no
// error, when the file or the table is missing; a StoreError when the file cannot be looked at
// (an Io error: no search permission on the way, a loop of links) or read as a database.
StoreResult<std::optional<OpenTable>> open_existing_table(const std::filesystem::path& file, std::string_view table);

// True when columns (of an OpenTable) names column.
bool has_column(const std::vector<std::string>& columns, std::string_view column);

// Those of wanted that columns lacks, in wanted's order.
std::vector<std::string_view> missing_columns(const std::vector<std::string>& columns,
                                              std::span<const std::string_view> wanted);

// The UTF-8 text of a path, as it is shown and written into JSON.
std::string path_text(const std::filesystem::path& path);

}  // namespace qor::cli
