/*
 * Opens the agent registry, reads single rows by owl id and removes them. Functions that take the
 * owlery directory open a connection of their own for the one call, while the read helpers work on
 * a connection the caller holds open. Column values come back as SQLite stored them, and
 * registry_address and registry_pid then decide whether they are usable. Some lookups keep a store
 * failure apart from a missing row; those that return a plain optional fold both into nothing.
 */
#include "common/registry_internal.h"

#include <limits>

#include "base/utf8.h"
#include "common/owlery_places.h"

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

// The id is the primary key, so each of these selects gives at most one row and a single step is
// enough to read it.
constexpr std::string_view SELECT_ADDRESS = "SELECT address FROM agents WHERE id = ?1";
constexpr std::string_view SELECT_PID = "SELECT pid FROM agents WHERE id = ?1";
constexpr std::string_view DELETE_AGENT = "DELETE FROM agents WHERE id = ?1";
constexpr std::string_view SELECT_REGISTRATION = "SELECT pid, started FROM agents WHERE id = ?1";
// RETURNING gives one row per removed row, which counts them.
constexpr std::string_view DELETE_AGENT_IF_UNCHANGED =
    "DELETE FROM agents WHERE id = ?1 AND pid = ?2 AND address = ?3 RETURNING id";

std::string_view select_for(AgentColumn column) noexcept {
    switch (column) {
        case AgentColumn::Address: return SELECT_ADDRESS;
        case AgentColumn::Pid: return SELECT_PID;
    }
    // Reached only by a value outside the enumeration, since the switch handles both columns.
    return SELECT_ADDRESS;
}

}  // namespace

// The table's statement goes along with each opening; its IF NOT EXISTS leaves an existing table
// and its rows as they are.
StoreResult<SqliteConnection> open_registry(const std::filesystem::path& owlery_dir) {
    StoreResult<SqliteFile> registry = SqliteFile::of(registry_file_in(owlery_dir));
    if (!registry) return failure_of(std::move(registry));
    return open_store_database(registry.value(), CREATE_AGENTS_TABLE);
}


namespace {

// A failed prepare, bind or step gives the same empty result as a missing row, so a caller that
// must tell them apart cannot use this function.
std::optional<AgentRegistration> read_registration(sqlite3* db, std::string_view owl_id) {
    StoreResult<SqliteStatement> prepared = SqliteStatement::prepare(db, SELECT_REGISTRATION);
    if (!prepared) return std::nullopt;
    SqliteStatement& statement = prepared.value();
    if (StoreResult<> bound = statement.bind_text(1, owl_id); !bound) return std::nullopt;
    StoreResult<Step> step = statement.step();
    if (!step || step.value() != Step::Row) return std::nullopt;
    // SQLite column types are only affinities, so a row may hold a pid that is no integer or a
    // started that is no text. Such a row counts as having no usable registration.
    const std::optional<std::uint32_t> pid = registry_pid(statement.column_value(0));
    if (!pid || statement.column_type(1) != SqliteType::Text) return std::nullopt;
    return AgentRegistration{*pid, std::string(statement.column_text(1))};
}

}  // namespace

// There are three outcomes: a failure when the store could not be asked, an empty optional when
// there is no row, and otherwise the stored value with its type unchecked.
StoreResult<std::optional<SqliteValue>> read_agent_column(sqlite3* db, std::string_view owl_id, AgentColumn column) {
    StoreResult<SqliteStatement> prepared = SqliteStatement::prepare(db, select_for(column));
    if (!prepared) return failure_of(std::move(prepared));
    SqliteStatement& statement = prepared.value();
    if (StoreResult<> bound = statement.bind_text(1, owl_id); !bound) return failure_of(std::move(bound));
    StoreResult<Step> step = statement.step();
    if (!step) return failure_of(std::move(step));
    if (step.value() != Step::Row) return std::optional<SqliteValue>();
    return std::optional<SqliteValue>(statement.column_value(0));
}

StoreResult<std::optional<SqliteValue>> lookup_agent(std::string_view owl_id, const std::filesystem::path& owlery_dir,
                                                     AgentColumn column) {
    StoreResult<SqliteConnection> db = open_registry(owlery_dir);
    if (!db) return failure_of(std::move(db));
    return read_agent_column(db.value().get(), owl_id, column);
}

std::optional<AgentRegistration> lookup_registration(std::string_view owl_id, const std::filesystem::path& owlery_dir) {
    StoreResult<SqliteConnection> db = open_registry(owlery_dir);
    if (!db) return std::nullopt;
    return read_registration(db.value().get(), owl_id);
}

// Both reads share one connection. A set address means only that the row exists; its value may
// still be of a type that registry_address refuses.
StoreResult<AgentRowForDelivery> lookup_for_delivery(std::string_view owl_id, const std::filesystem::path& owlery_dir) {
    StoreResult<SqliteConnection> db = open_registry(owlery_dir);
    if (!db) return failure_of(std::move(db));
    StoreResult<std::optional<SqliteValue>> address = read_agent_column(db.value().get(), owl_id, AgentColumn::Address);
    if (!address) return failure_of(std::move(address));
    AgentRowForDelivery row;
    row.address = std::move(address).value();
    // A registration that cannot be read does not fail the lookup: the address is still returned,
    // with registration empty.
    if (row.address) row.registration = read_registration(db.value().get(), owl_id);
    return row;
}

std::optional<std::string> registry_address(const SqliteValue& value) {
    // SQLite does not check that stored text is valid UTF-8, so the type alone is not enough.
    if (value.type != SqliteType::Text || !is_valid_utf8(value.bytes)) return std::nullopt;
    return value.bytes;
}

std::optional<std::uint32_t> registry_pid(const SqliteValue& value) noexcept {
    // A pid stored as text is refused, not converted; an integer goes on to the range check in the
    // other overload.
    if (value.type != SqliteType::Integer) return std::nullopt;
    return registry_pid(value.integer);
}

std::optional<std::string> lookup_address(std::string_view owl_id, const std::filesystem::path& owlery_dir) {
    const StoreResult<std::optional<SqliteValue>> found = lookup_agent(owl_id, owlery_dir, AgentColumn::Address);
    // A store failure and an absent row both end here as nothing; lookup_agent is the call that
    // tells them apart.
    if (!found || !found.value()) return std::nullopt;
    return registry_address(*found.value());
}

std::optional<std::uint32_t> lookup_pid(std::string_view owl_id, const std::filesystem::path& owlery_dir) {
    const StoreResult<std::optional<SqliteValue>> found = lookup_agent(owl_id, owlery_dir, AgentColumn::Pid);
    if (!found || !found.value()) return std::nullopt;
    return registry_pid(*found.value());
}

std::optional<std::uint32_t> registry_pid(std::int64_t stored) noexcept {
    // The range is checked before the cast, which would otherwise wrap: 4294967296 would become
    // pid 0, and -1 would become 4294967295.
    if (stored < 0 || stored > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
        return std::nullopt;
    return static_cast<std::uint32_t>(stored);
}

// Removes the row by id alone, whichever process wrote it; remove_agent_if_unchanged is the one
// that spares a newer registration.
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

// Deletes the row only while it still holds the pid and address the caller saw. If the agent has
// registered again with another pid or address since then, nothing matches, its row stays and the
// result is 0. With id as the primary key, the result is otherwise 1.
StoreResult<std::uint64_t> remove_agent_if_unchanged(std::string_view owl_id, const std::filesystem::path& owlery_dir,
                                                     std::uint32_t pid, std::string_view address) {
    StoreResult<SqliteConnection> db = open_registry(owlery_dir);
    if (!db) return failure_of(std::move(db));
    StoreResult<SqliteStatement> prepared = SqliteStatement::prepare(db.value().get(), DELETE_AGENT_IF_UNCHANGED);
    if (!prepared) return failure_of(std::move(prepared));
    SqliteStatement& statement = prepared.value();
    if (StoreResult<> bound = statement.bind_text(1, owl_id); !bound) return failure_of(std::move(bound));
    if (StoreResult<> bound = statement.bind_int64(2, pid); !bound) return failure_of(std::move(bound));
    if (StoreResult<> bound = statement.bind_text(3, address); !bound) return failure_of(std::move(bound));
    std::uint64_t removed = 0;
    // The count is handed out only when the statement ran without an error; on failure it is
    // dropped and the error returned instead.
    if (StoreResult<> ran = for_each_row(statement, [&](const SqliteStatement&) { ++removed; }); !ran)
        return failure_of(std::move(ran));
    return removed;
}

}  // namespace qor
