#include "store_reading.h"

#include <system_error>

namespace qor::cli {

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

StoreResult<std::vector<std::string>> table_columns(sqlite3* db, std::string_view table) {
    StoreResult<SqliteStatement> query = SqliteStatement::prepare(db, "SELECT name FROM pragma_table_info(?1)");
    if (!query) return Failure{std::move(query).error()};
    if (StoreResult<> bound = query.value().bind_text(1, table); !bound) return Failure{std::move(bound).error()};
    std::vector<std::string> columns;
    for (;;) {
        StoreResult<bool> row = query.value().step();
        if (!row) return Failure{std::move(row).error()};
        if (!row.value()) return columns;
        columns.emplace_back(query.value().column_text(0));
    }
}

bool path_exists(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::status(path, ignored));
}

std::string blob_literal(std::string_view bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string literal = "x'";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        literal += HEX[byte >> 4];
        literal += HEX[byte & 0x0f];
    }
    return literal + "'";
}

std::string path_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace qor::cli
