/*
 * Takes a path through look, open and column listing, stopping at the first stage that fails or
 * finds nothing, so callers get a connection together with the column names they fit their SQL to.
 */
#include "stores/store_reading.h"

#include <algorithm>

#include "stores/path_look.h"

namespace qor::cli {

StoreError io_failure(std::string message, std::error_code cause) { return StoreError::io(std::move(message), cause); }

StoreResult<std::optional<OpenTable>> open_existing_table(const std::filesystem::path& file, std::string_view table) {
    // Looking first lets a missing file end the call before SQLite is involved, and keeps the
    // system's own error code as the cause.
    const Result<std::filesystem::file_type, std::error_code> type = path_type(file);
    if (!type) return Failure{io_failure(path_text(file), type.error())};
    if (type.value() == std::filesystem::file_type::not_found) return std::optional<OpenTable>();
    StoreResult<SqliteFile> database = SqliteFile::of(file);
    if (!database) return failure_of(std::move(database));
    StoreResult<SqliteConnection> db = sqlite_open_existing(database.value());
    if (!db) return failure_of(std::move(db));
    StoreResult<std::vector<std::string>> columns = table_columns(db.value().get(), table);
    if (!columns) return failure_of(std::move(columns));
    // An SQLite table has at least one column, so an empty list means there is no such table.
    if (columns.value().empty()) return std::optional<OpenTable>();
    return std::optional<OpenTable>(OpenTable{std::move(db).value(), std::move(columns).value()});
}

bool has_column(const std::vector<std::string>& columns, std::string_view column) {
    // Names match byte for byte: "ID" does not count as "id".
    return std::find(columns.begin(), columns.end(), column) != columns.end();
}

std::vector<std::string_view> missing_columns(const std::vector<std::string>& columns,
                                              std::span<const std::string_view> wanted) {
    // The views point into wanted's characters, which must outlive the result. Columns id and pid
    // against wanted id, address, pid give address.
    std::vector<std::string_view> missing;
    for (const std::string_view column : wanted)
        if (!has_column(columns, column)) missing.push_back(column);
    return missing;
}

std::string path_text(const std::filesystem::path& path) {
    // In C++20 u8string yields char8_t, which std::string does not accept directly, hence the copy
    // byte by byte.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace qor::cli
