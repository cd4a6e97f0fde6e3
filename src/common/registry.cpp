#include "common/registry_internal.h"

#include <limits>

#include "base/utf8.h"

namespace qor {

namespace {

// Kept byte for byte: SQLite stores this text in the database's schema, and the agents'
// side creates the same table.
constexpr std::string_view CREATE_AGENTS_TABLE =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

constexpr std::string_view SELECT_ADDRESS = "SELECT address FROM agents WHERE id = ?1";
constexpr std::string_view SELECT_PID = "SELECT pid FROM agents WHERE id = ?1";
constexpr std::string_view DELETE_AGENT = "DELETE FROM agents WHERE id = ?1";

// Prepares sql with ?1 bound to owl_id and steps it once: a statement holding its first
// row, or nothing when there is no row or any step failed. The statement must not outlive
// db.
std::optional<SqliteStatement> first_row_for(sqlite3* db, std::string_view sql, std::string_view owl_id) {
    StoreResult<SqliteStatement> prepared = SqliteStatement::prepare(db, sql);
    if (!prepared) return std::nullopt;
    SqliteStatement& statement = prepared.value();
    if (!statement.bind_text(1, owl_id)) return std::nullopt;
    StoreResult<Step> step = statement.step();
    if (!step || step.value() != Step::Row) return std::nullopt;
    return std::move(prepared).value();
}

}  // namespace

StoreResult<SqliteConnection> open_registry(const std::filesystem::path& owlery_dir) {
    return open_store_database(owlery_dir / REGISTRY_FILE_NAME, CREATE_AGENTS_TABLE);
}

std::optional<std::string> lookup_address(std::string_view owl_id, const std::filesystem::path& owlery_dir) {
    StoreResult<SqliteConnection> db = open_registry(owlery_dir);
    if (!db) return std::nullopt;
    const std::optional<SqliteStatement> row = first_row_for(db.value().get(), SELECT_ADDRESS, owl_id);
    if (!row || row->column_type(0) != SqliteType::Text) return std::nullopt;
    const std::string_view address = row->column_text(0);
    if (!is_valid_utf8(address)) return std::nullopt;
    return std::string(address);
}

std::optional<std::uint32_t> lookup_pid(std::string_view owl_id, const std::filesystem::path& owlery_dir) {
    StoreResult<SqliteConnection> db = open_registry(owlery_dir);
    if (!db) return std::nullopt;
    const std::optional<SqliteStatement> row = first_row_for(db.value().get(), SELECT_PID, owl_id);
    if (!row || row->column_type(0) != SqliteType::Integer) return std::nullopt;
    return registry_pid(row->column_int64(0));
}

std::optional<std::uint32_t> registry_pid(std::int64_t stored) noexcept {
    if (stored < 0 || stored > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
        return std::nullopt;
    return static_cast<std::uint32_t>(stored);
}

StoreResult<> remove_agent(std::string_view owl_id, const std::filesystem::path& owlery_dir) {
    StoreResult<SqliteConnection> db = open_registry(owlery_dir);
    if (!db) return failure_of(std::move(db));
    StoreResult<SqliteStatement> prepared = SqliteStatement::prepare(db.value().get(), DELETE_AGENT);
    if (!prepared) return failure_of(std::move(prepared));
    if (StoreResult<> bound = prepared.value().bind_text(1, owl_id); !bound) return bound;
    // The number of deleted rows does not matter: deleting nothing is success too.
    StoreResult<Step> stepped = prepared.value().step();
    if (!stepped) return failure_of(std::move(stepped));
    return {};
}

}  // namespace qor
