/*
 * Helpers that open an existing database table and turn its cells, blobs and file paths into plain
 * values. Opening a table also reads its column names, so callers can adapt their queries to older
 * layouts before they prepare them. Failures pass up as store errors, while a missing file or
 * table is an empty success.
 */
#include "store_reading.h"

#include <algorithm>

#include "platform/platform.h"

namespace qor::cli {

// Fills only the member that matches the stored type, without asking SQLite to convert. The text
// is copied because SQLite's own buffer lasts only until the statement steps, resets or is
// finalized.
StoredValue read_column(const SqliteStatement& statement, int column) {
    StoredValue value;
    switch (statement.column_type(column)) {
        case SqliteType::Null: value.type = StoredValue::Type::Null; break;
        case SqliteType::Integer:
            value.type = StoredValue::Type::Integer;
            value.integer = statement.column_int64(column);
            break;
        case SqliteType::Float:
            value.type = StoredValue::Type::Real;
            value.real = statement.column_double(column);
            break;
        case SqliteType::Text:
            value.type = StoredValue::Type::Text;
            value.bytes = std::string(statement.column_text(column));
            break;
        case SqliteType::Blob:
            value.type = StoredValue::Type::Blob;
            // SQLite hands out a blob's bytes unchanged through its text accessor.
            value.bytes = std::string(statement.column_text(column));
            break;
    }
    return value;
}

namespace {

// The column names of table, in order; none when the database has no such table.
StoreResult<std::vector<std::string>> table_columns(sqlite3* db, std::string_view table) {
    StoreResult<SqliteStatement> query = SqliteStatement::prepare(db, "SELECT name FROM pragma_table_info(?1)");
    if (!query) return failure_of(std::move(query));
    if (StoreResult<> bound = query.value().bind_text(1, table); !bound) return failure_of(std::move(bound));
    std::vector<std::string> columns;
    for (;;) {
        StoreResult<Step> row = query.value().step();
        if (!row) return failure_of(std::move(row));
        if (row.value() == Step::Done) return columns;
        columns.emplace_back(query.value().column_text(0));
    }
}

}  // namespace

StoreResult<std::optional<OpenTable>> open_existing_table(const std::filesystem::path& file, std::string_view table) {
    if (!platform::path_exists(file)) return std::optional<OpenTable>();
    StoreResult<SqliteConnection> db = sqlite_open_existing(file);
    if (!db) return failure_of(std::move(db));
    StoreResult<std::vector<std::string>> columns = table_columns(db.value().get(), table);
    if (!columns) return failure_of(std::move(columns));
    // No columns means no such table. The local connection closes on this return; on the next one
    // it moves out to the caller with the columns.
    if (columns.value().empty()) return std::optional<OpenTable>();
    return std::optional<OpenTable>(OpenTable{std::move(db).value(), std::move(columns).value()});
}

bool has_column(const std::vector<std::string>& columns, std::string_view column) {
    return std::find(columns.begin(), columns.end(), column) != columns.end();
}

// Each byte becomes two digits, high half first: the bytes 0x0a 0xff give x'0aff', and empty input
// gives x''.
std::string blob_literal(std::string_view bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string literal = "x'";
    for (const char c : bytes) {
        // Where char is signed, 0xff would be -1, and shifting it would index before the start of
        // HEX.
        const auto byte = static_cast<unsigned char>(c);
        literal += HEX[byte >> 4];
        literal += HEX[byte & 0x0f];
    }
    return literal + "'";
}

std::string path_text(const std::filesystem::path& path) {
    // In C++20 u8string holds char8_t, which does not convert to std::string, so the bytes are
    // copied across unchanged.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace qor::cli
