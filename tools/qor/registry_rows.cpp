/*
 * Reads the agents table of an owlery's registry and deletes the rows whose process is gone. Both
 * entry points open the table and read every row through read_agents, which also works out for
 * each whether its pid is alive and its address is one the router would connect to. prune_agents
 * then deletes the gone rows one by one, each only if its pid is still the one that was checked.
 */
#include "registry_rows.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include <qor/delivery.h>
#include <qor/registry.h>

#include "common/registry_internal.h"
#include "delivery/socket_address.h"
#include "sqlite/sqlite.h"
#include "store_reading.h"

namespace qor::cli {
namespace {

// The column order is what read_agents relies on when it reads columns 0 to 3.
constexpr std::string_view SELECT_AGENTS = "SELECT id, address, pid, started FROM agents ORDER BY id";
// Conditional on the pid, so a row rewritten by a new registration since the check stays.
constexpr std::string_view DELETE_GONE_AGENT = "DELETE FROM agents WHERE id = ?1 AND pid = ?2 RETURNING id";

// The pid as the router reads it: an integer in the registry's pid range, nothing otherwise.
std::optional<std::uint32_t> router_pid(const StoredValue& pid) {
    if (pid.type != StoredValue::Type::Integer) return std::nullopt;
    return registry_pid(pid.integer);
}

// A pid of another type or out of range is NotAPid, not Gone, so pruning leaves such a row alone.
Liveness liveness_of(const StoredValue& pid) {
    const std::optional<std::uint32_t> readable = router_pid(pid);
    if (!readable) return Liveness::NotAPid;
    return is_process_alive(*readable) ? Liveness::Alive : Liveness::Gone;
}

// The router connects only to a text address that its live-address rule takes.
bool is_live_loopback(const StoredValue& address) {
    return address.type == StoredValue::Type::Text && parse_live_address(address.bytes).has_value();
}

// Any failed step fails the whole read; rows gathered before it are not returned.
StoreResult<std::vector<AgentRow>> read_agents(sqlite3* db) {
    StoreResult<SqliteStatement> query = SqliteStatement::prepare(db, SELECT_AGENTS);
    if (!query) return failure_of(std::move(query));
    std::vector<AgentRow> rows;
    for (;;) {
        StoreResult<Step> row = query.value().step();
        if (!row) return failure_of(std::move(row));
        if (row.value() == Step::Done) return rows;
        AgentRow agent;
        agent.id = read_column(query.value(), 0);
        agent.address = read_column(query.value(), 1);
        agent.pid = read_column(query.value(), 2);
        agent.started = read_column(query.value(), 3);
        agent.liveness = liveness_of(agent.pid);
        agent.loopback = is_live_loopback(agent.address);
        rows.push_back(std::move(agent));
    }
}

enum class Removal { Removed, Kept };

// Deletes the row of id while its pid is still pid.
StoreResult<Removal> delete_if_unchanged(sqlite3* db, std::string_view id, std::int64_t pid) {
    // If pid 4242 was found gone and the id has since registered again with pid 5000, the
    // condition on 4242 matches nothing and the new row is kept.
    StoreResult<SqliteStatement> statement = SqliteStatement::prepare(db, DELETE_GONE_AGENT);
    if (!statement) return failure_of(std::move(statement));
    if (StoreResult<> bound = statement.value().bind_text(1, id); !bound) return failure_of(std::move(bound));
    if (StoreResult<> bound = statement.value().bind_int64(2, pid); !bound) return failure_of(std::move(bound));
    StoreResult<Step> returned = statement.value().step();
    if (!returned) return failure_of(std::move(returned));
    // Done at the first step means that no id was returned, so nothing matched: the row is gone
    // already or has another pid.
    if (returned.value() == Step::Done) return Removal::Kept;
    // With RETURNING the delete is committed only once the statement has run to its end.
    StoreResult<Step> done = statement.value().step();
    if (!done) return failure_of(std::move(done));
    return Removal::Removed;
}

}  // namespace

StoreResult<std::vector<AgentRow>> list_agents(const std::filesystem::path& owlery) {
    StoreResult<std::optional<OpenTable>> registry = open_existing_table(owlery / REGISTRY_FILE_NAME, "agents");
    if (!registry) return failure_of(std::move(registry));
    // A registry that does not exist counts as one with no agents, not as a failure.
    if (!registry.value()) return std::vector<AgentRow>();
    return read_agents(registry.value()->db.get());
}

PruneOutcome prune_agents(const std::filesystem::path& owlery) {
    PruneOutcome outcome;
    StoreResult<std::optional<OpenTable>> registry = open_existing_table(owlery / REGISTRY_FILE_NAME, "agents");
    if (!registry) {
        outcome.failure = std::move(registry).error();
        return outcome;
    }
    if (!registry.value()) return outcome;
    sqlite3* connection = registry.value()->db.get();
    // All rows are read before the first delete, so the table is not changed in the middle of the
    // query that walks it.
    StoreResult<std::vector<AgentRow>> rows = read_agents(connection);
    if (!rows) {
        outcome.failure = std::move(rows).error();
        return outcome;
    }
    for (const AgentRow& agent : rows.value()) {
        // Gone is given only to an integer pid in range, which is why pid.integer can be used
        // below; the id must be text because it is bound as text.
        if (agent.liveness != Liveness::Gone || agent.id.type != StoredValue::Type::Text) continue;
        StoreResult<Removal> removal = delete_if_unchanged(connection, agent.id.bytes, agent.pid.integer);
        if (!removal) {
            // Stops at the first failure, but the outcome still names the rows removed before it.
            outcome.failure = std::move(removal).error();
            return outcome;
        }
        // A kept row is not reported, as this run did not delete it.
        if (removal.value() == Removal::Removed) outcome.removed.push_back(agent.id.bytes);
    }
    return outcome;
}

}  // namespace qor::cli
