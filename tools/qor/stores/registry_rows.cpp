#include "stores/registry_rows.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include <qor/delivery.h>
#include <qor/registry.h>

#include "inspection/home_inspection.h"
#include "stores/path_look.h"
#include "stores/store_reading.h"
#include "stores/stored_agent.h"

namespace qor::cli {
namespace {

namespace fs = std::filesystem;

// Both queries of a listing read one snapshot, so that the shared addresses found first are
// those of the rows listed after.

constexpr std::string_view LIVE_ADDRESS_FUNCTION = "qor_live_address";
// Only the addresses held by more than one row come back, so what is kept stays small however
// many rows there are.
constexpr std::string_view SELECT_SHARED_ADDRESSES =
    "SELECT key FROM (SELECT qor_live_address(address) AS key FROM agents) "
    "WHERE key IS NOT NULL GROUP BY key HAVING count(*) > 1";
constexpr std::string_view SELECT_AGENTS = "SELECT id, address, pid, started FROM agents ORDER BY id";
constexpr std::string_view SELECT_PIDS_AND_ADDRESSES = "SELECT id, pid, address FROM agents ORDER BY id";
// Conditional on the pid, so a row rewritten by a new registration since the check stays.
constexpr std::string_view DELETE_GONE_AGENT = "DELETE FROM agents WHERE id = ?1 AND pid = ?2";

constexpr std::string_view AGENT_COLUMNS[] = {"id", "address", "pid", "started"};
constexpr std::string_view PRUNE_COLUMNS[] = {"id", "address", "pid"};

StoreError schema_error(std::string message) { return StoreError::sqlite(SQLITE_ERROR, std::move(message)); }

// Where the registry stands, looked at without creating anything. An owlery or a registry
// that cannot be looked at (no search permission, a link loop) is an error: taking it for
// missing would report a machine full of agents as empty.
StoreResult<RegistryPresence> locate_registry(const Home& home) {
    const fs::path owlery = home.owlery();
    const DirectoryLook owlery_look = look_at_directory(owlery);
    switch (owlery_look.state) {
        case DirectoryState::Directory: break;
        case DirectoryState::Missing: return RegistryPresence::NoOwlery;
        case DirectoryState::NotADirectory:
            return Failure{io_failure("the owlery " + path_text(owlery) + " is not a directory",
                                      std::make_error_code(std::errc::not_a_directory))};
        case DirectoryState::Unreadable:
            return Failure{io_failure("cannot look at the owlery " + path_text(owlery), owlery_look.error)};
    }
    const fs::path registry = home.registry_file();
    const Result<fs::file_type, std::error_code> registry_type = path_type(registry);
    if (!registry_type) return Failure{io_failure("cannot look at " + path_text(registry), registry_type.error())};
    if (registry_type.value() == fs::file_type::not_found) return RegistryPresence::NoRegistry;
    return RegistryPresence::Found;
}

// The registry's agents table opened for reading, with the columns it must have; nothing when
// there is no registry or no table (presence says which).
struct RegistryTable {
    RegistryPresence presence = RegistryPresence::Found;
    std::optional<OpenTable> table;
};

std::string column_list(const std::vector<std::string>& columns) {
    std::string list;
    for (const std::string& column : columns) list += (list.empty() ? "" : ", ") + column;
    return list;
}

StoreResult<RegistryTable> open_agents_table(const Home& home, std::span<const std::string_view> needed) {
    StoreResult<RegistryPresence> presence = locate_registry(home);
    if (!presence) return failure_of(std::move(presence));
    if (presence.value() != RegistryPresence::Found) return RegistryTable{presence.value(), std::nullopt};
    StoreResult<std::optional<OpenTable>> opened = open_existing_table(home.registry_file(), "agents");
    if (!opened) return failure_of(std::move(opened));
    if (!opened.value()) return RegistryTable{RegistryPresence::NoAgentsTable, std::nullopt};
    const std::vector<std::string_view> missing = missing_columns(opened.value()->columns, needed);
    if (!missing.empty())
        return Failure{schema_error("the agents table has no column " + std::string(missing.front()) + " (it has " +
                                    column_list(opened.value()->columns) + ")")};
    return RegistryTable{RegistryPresence::Found, std::move(opened).value()};
}

// The keys of the addresses that more than one row holds, sorted.
using SharedAddresses = std::vector<AddressKey>;

// qor_live_address(address): the address's key when it is text that the live-address rule
// takes, NULL otherwise.
void live_address_function(sqlite3_context* context, int, sqlite3_value** arguments) {
    if (sqlite3_value_type(arguments[0]) != SQLITE_TEXT) {
        sqlite3_result_null(context);
        return;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(arguments[0]));
    const std::string_view address(text, static_cast<std::size_t>(sqlite3_value_bytes(arguments[0])));
    const Result<platform::SocketAddress, LiveAddressProblem> live = parse_live_address(address);
    if (!live) {
        sqlite3_result_null(context);
        return;
    }
    const AddressKey key = address_key(live.value());
    sqlite3_result_blob(context, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
}

StoreResult<> add_live_address_function(sqlite3* db) {
    const int code = sqlite3_create_function_v2(db, LIVE_ADDRESS_FUNCTION.data(), 1,
                                                SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
                                                live_address_function, nullptr, nullptr, nullptr);
    if (code != SQLITE_OK) return Failure{sqlite_error(db, code)};
    return {};
}

StoreResult<SharedAddresses> read_shared_addresses(sqlite3* db) {
    if (StoreResult<> added = add_live_address_function(db); !added) return failure_of(std::move(added));
    StoreResult<SqliteStatement> query = SqliteStatement::prepare(db, SELECT_SHARED_ADDRESSES);
    if (!query) return failure_of(std::move(query));
    SharedAddresses shared;
    StoreResult<> read = for_each_row(query.value(), [&](const SqliteStatement& row) {
        // SQLite hands out a blob's bytes unchanged through its text accessor.
        const std::string_view bytes = row.column_text(0);
        AddressKey key{};
        if (bytes.size() != key.size()) return;
        std::copy(bytes.begin(), bytes.end(), key.begin());
        shared.push_back(key);
    });
    if (!read) return failure_of(std::move(read));
    std::sort(shared.begin(), shared.end());
    return shared;
}

Liveness liveness_of(const SqliteValue& pid) {
    const std::optional<std::uint32_t> readable = registry_pid(pid);
    if (!readable) return Liveness::NotAPid;
    return is_process_alive(*readable) ? Liveness::Alive : Liveness::Gone;
}

StoreResult<> visit_agents(sqlite3* db, const SharedAddresses& shared,
                           const std::function<void(const AgentRow&)>& visit) {
    StoreResult<SqliteStatement> query = SqliteStatement::prepare(db, SELECT_AGENTS);
    if (!query) return failure_of(std::move(query));
    AgentRow agent;  // one row's buffers, reused from row to row
    return for_each_row(query.value(), [&](const SqliteStatement& row) {
        agent.id = row.column_value(0);
        agent.address = row.column_value(1);
        agent.pid = row.column_value(2);
        agent.started = row.column_value(3);
        agent.liveness = liveness_of(agent.pid);
        agent.live_address = live_address_of(agent.address);
        agent.shared_address = agent.live_address && !shared.empty() &&
                               std::binary_search(shared.begin(), shared.end(), address_key(*agent.live_address));
        visit(agent);
    });
}

StoreResult<> visit_gone_agents(sqlite3* db, const std::function<void(const GoneAgent&)>& visit) {
    StoreResult<SqliteStatement> query = SqliteStatement::prepare(db, SELECT_PIDS_AND_ADDRESSES);
    if (!query) return failure_of(std::move(query));
    GoneAgent gone;  // one row's buffers, reused from row to row
    return for_each_row(query.value(), [&](const SqliteStatement& row) {
        if (row.column_type(0) != SqliteType::Text) return;
        const SqliteValue pid = row.column_value(1);
        if (liveness_of(pid) != Liveness::Gone) return;
        const SqliteValue address = row.column_value(2);
        gone.id.assign(row.column_text(0));
        gone.pid = pid.integer;
        gone.address = registry_address(address);
        gone.live_address = live_address_of(address);
        visit(gone);
    });
}

// Deletes each row of rows while it still holds its pid, with one statement prepared once and
// reset from row to row, and marks the rows that went.
StoreResult<> delete_gone_rows(sqlite3* db, RemovalList& rows) {
    if (rows.empty()) return {};
    StoreResult<SqliteStatement> statement = SqliteStatement::prepare(db, DELETE_GONE_AGENT);
    if (!statement) return failure_of(std::move(statement));
    SqliteStatement& remove = statement.value();
    StoreResult<> failed;
    rows.for_each([&](std::size_t index, std::string_view id, std::int64_t pid) {
        if (!failed) return;
        if (StoreResult<> reset = remove.reset(); !reset) failed = std::move(reset);
        else if (StoreResult<> bound = remove.bind_text(1, id); !bound) failed = std::move(bound);
        else if (StoreResult<> bound_pid = remove.bind_int64(2, pid); !bound_pid) failed = std::move(bound_pid);
        else if (StoreResult<Step> step = remove.step(); !step) failed = failure_of(std::move(step));
        else if (sqlite3_changes(db) > 0) rows.mark_removed(index);
    });
    return failed;
}

}  // namespace


StoreResult<RegistryPresence> for_each_agent(const Home& home,
                                             const std::function<void(const AgentRow&)>& visit) {
    StoreResult<RegistryTable> registry = open_agents_table(home, AGENT_COLUMNS);
    if (!registry) return failure_of(std::move(registry));
    if (!registry.value().table) return registry.value().presence;
    sqlite3* db = registry.value().table->db.get();
    StoreResult<SqliteTransaction> snapshot = SqliteTransaction::begin(db, SqliteTransaction::Kind::Read);
    if (!snapshot) return failure_of(std::move(snapshot));
    StoreResult<SharedAddresses> shared = read_shared_addresses(db);
    if (!shared) return failure_of(std::move(shared));
    if (StoreResult<> visited = visit_agents(db, shared.value(), visit); !visited)
        return failure_of(std::move(visited));
    if (StoreResult<> ended = snapshot.value().commit(); !ended) return failure_of(std::move(ended));
    return RegistryPresence::Found;
}

StoreResult<RegistryPresence> for_each_gone_agent(const Home& home,
                                                  const std::function<void(const GoneAgent&)>& visit) {
    StoreResult<RegistryTable> registry = open_agents_table(home, PRUNE_COLUMNS);
    if (!registry) return failure_of(std::move(registry));
    if (!registry.value().table) return registry.value().presence;
    if (StoreResult<> visited = visit_gone_agents(registry.value().table->db.get(), visit); !visited)
        return failure_of(std::move(visited));
    return registry.value().presence;
}

StoreResult<> remove_gone_agents(const Home& home, RemovalList& rows) {
    if (rows.empty()) return {};
    StoreResult<RegistryTable> registry = open_agents_table(home, PRUNE_COLUMNS);
    if (!registry) return failure_of(std::move(registry));
    if (!registry.value().table) return {};
    sqlite3* db = registry.value().table->db.get();
    // The write lock from the start: every row goes or none does.
    StoreResult<SqliteTransaction> transaction = SqliteTransaction::begin(db, SqliteTransaction::Kind::Write);
    if (!transaction) return failure_of(std::move(transaction));
    if (StoreResult<> deleted = delete_gone_rows(db, rows); !deleted) {
        // Nothing went: the rollback takes every delete back, so no row may be named.
        rows.clear_removed();
        return deleted;
    }
    if (StoreResult<> committed = transaction.value().commit(); !committed) {
        rows.clear_removed();
        return committed;
    }
    return {};
}

}  // namespace qor::cli
