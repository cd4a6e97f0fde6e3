// The agent's side of the registry: an agent writes its own row to be reachable and removes
// it again when it stops listening.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <qor/owlery.h>

#include "base/time_text.h"
#include "common/owlery_places.h"
#include "common/registry_internal.h"
#include "platform/platform.h"

namespace qor {
namespace {

// The id is the primary key, so registering again replaces the earlier row, with its address, pid
// and started, instead of failing on the duplicate. The last registration wins.
constexpr std::string_view REPLACE_AGENT =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
// RETURNING gives one row per removed row, which counts them.
constexpr std::string_view DELETE_AGENT_COUNTED = "DELETE FROM agents WHERE id = ?1 RETURNING id";
// The pid condition protects a successor: if another process has since registered the same id, its
// row does not match and stays.
constexpr std::string_view DELETE_AGENT_OF_PID = "DELETE FROM agents WHERE id = ?1 AND pid = ?2 RETURNING id";
// The address narrows the match further, to one listener among several that the same process may
// have registered under this id in turn.
constexpr std::string_view DELETE_AGENT_OF_PID_AND_ADDRESS =
    "DELETE FROM agents WHERE id = ?1 AND pid = ?2 AND address = ?3 RETURNING id";

// Steps statement to its end; how many rows it gave.
StoreResult<std::uint64_t> count_rows(SqliteStatement& statement) {
    // The count is returned only if every step succeeded, so a caller never gets a partial count
    // as a result.
    std::uint64_t rows = 0;
    if (StoreResult<> ran = for_each_row(statement, [&](const SqliteStatement&) { ++rows; }); !ran)
        return failure_of(std::move(ran));
    return rows;
}

}  // namespace

StoreResult<> register_agent_in(const Home& home, const Perch& agent, std::string_view address, std::uint32_t pid,
                                std::chrono::system_clock::time_point started) {
    const std::string started_text = rfc3339_utc(started);
    // The owlery is prepared before the registry is opened, because the database file lives inside
    // it.
    home.create_owlery();
    StoreResult<SqliteConnection> db = open_registry(home.owlery());
    if (!db) return failure_of(std::move(db));
    StoreResult<SqliteStatement> prepared = SqliteStatement::prepare(db.value().get(), REPLACE_AGENT);
    if (!prepared) return failure_of(std::move(prepared));
    SqliteStatement& statement = prepared.value();
    // The order of the bindings follows the placeholders in REPLACE_AGENT: id, address, pid,
    // started. Swapping address and pid here would put each in the other's column.
    if (auto bound = statement.bind_text(1, agent.owl_id()); !bound) return bound;
    if (auto bound = statement.bind_text(2, address); !bound) return bound;
    if (auto bound = statement.bind_int64(3, pid); !bound) return bound;
    if (auto bound = statement.bind_text(4, started_text); !bound) return bound;
    StoreResult<Step> stepped = statement.step();
    if (!stepped) return failure_of(std::move(stepped));
    return {};
}

// Returns how many rows went, which is 0 or 1 because the id is the primary key; 0 is a success,
// not an error. An address counts only together with a pid: without a pid the row is removed by id
// alone.
StoreResult<std::uint64_t> unregister_agent_in(const Home& home, const Perch& agent, std::optional<std::uint32_t> pid,
                                               std::optional<std::string_view> address) {
    // Without a registry there is no row to remove, and none is created for the question.
    if (!platform::path_exists(home.registry_file())) return std::uint64_t{0};
    StoreResult<SqliteConnection> db = open_registry(home.owlery());
    if (!db) return failure_of(std::move(db));
    // With no pid the statement has one placeholder, with pid 42 alone it has two, and with pid 42
    // and an address three.
    const std::string_view sql = !pid      ? DELETE_AGENT_COUNTED
                                 : address ? DELETE_AGENT_OF_PID_AND_ADDRESS
                                           : DELETE_AGENT_OF_PID;
    StoreResult<SqliteStatement> prepared = SqliteStatement::prepare(db.value().get(), sql);
    if (!prepared) return failure_of(std::move(prepared));
    SqliteStatement& statement = prepared.value();
    if (auto bound = statement.bind_text(1, agent.owl_id()); !bound) return failure_of(std::move(bound));
    // These conditions mirror the choice of statement above, since SQLite refuses to bind a
    // parameter number the statement does not have. Change both together.
    if (pid) {
        if (auto bound = statement.bind_int64(2, *pid); !bound) return failure_of(std::move(bound));
        if (address) {
            if (auto bound = statement.bind_text(3, *address); !bound) return failure_of(std::move(bound));
        }
    }
    return count_rows(statement);
}

// Registers the calling process itself; a process that registers on behalf of another must use the
// overload that takes a pid.
StoreResult<> register_agent(std::string_view owl_id, std::string_view address) {
    return register_agent(owl_id, address, platform::current_pid());
}

StoreResult<> register_agent(std::string_view owl_id, std::string_view address, std::uint32_t pid) {
    const Home home = Home::resolve();
    // Refused before anything is created, the home included.
    Result<Perch, StoreError> agent = perch_or_refusal(home, owl_id);
    if (!agent) return failure_of(std::move(agent));
    // The start time is the moment of this call, not the start of the process named by pid.
    return register_agent_in(home, agent.value(), address, pid, std::chrono::system_clock::now());
}

// A pid is required here, so the removal by id alone is out of reach through this function: a
// caller removes only a row that carries the pid it names.
StoreResult<std::uint64_t> unregister_agent(std::string_view owl_id, std::uint32_t pid,
                                            std::optional<std::string_view> address) {
    const Home home = Home::resolve();
    // The id goes through the same check as in register_agent, so a refused id comes back as an
    // error and not as a count of 0.
    Result<Perch, StoreError> agent = perch_or_refusal(home, owl_id);
    if (!agent) return failure_of(std::move(agent));
    return unregister_agent_in(home, agent.value(), pid, address);
}

}  // namespace qor
