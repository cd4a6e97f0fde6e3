// The agent's side of the registry: an agent writes its own row to be reachable and removes
// it again when it stops listening.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <qor/owlery.h>
#include <qor/spool.h>

#include "base/time_text.h"
#include "common/owlery_home.h"
#include "common/registry_internal.h"
#include "platform/platform.h"

namespace qor {
namespace {

// id is the primary key, so a second registration of the same id conflicts with the first row and
// replaces it whole, whichever pid wrote it.
constexpr std::string_view REPLACE_AGENT =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
// RETURNING gives one row per removed row, which counts them.
constexpr std::string_view DELETE_AGENT_COUNTED = "DELETE FROM agents WHERE id = ?1 RETURNING id";
// The pid condition keeps a late unregister from removing a successor's row: if pid 100 registered
// an id and pid 200 has since replaced the row, a removal for pid 100 matches nothing and counts
// 0.
constexpr std::string_view DELETE_AGENT_OF_PID = "DELETE FROM agents WHERE id = ?1 AND pid = ?2 RETURNING id";
// The address narrows this further, for a process that has registered the same id again at another
// address: its removal for the old address leaves the new row in place.
constexpr std::string_view DELETE_AGENT_OF_PID_AND_ADDRESS =
    "DELETE FROM agents WHERE id = ?1 AND pid = ?2 AND address = ?3 RETURNING id";

// Steps statement to its end; how many rows it gave.
StoreResult<std::uint64_t> count_rows(SqliteStatement& statement) {
    std::uint64_t rows = 0;
    // Every row has to be stepped through, both for the count and so that the DELETE runs to
    // completion. With id as primary key the count is 0 or 1.
    if (StoreResult<> ran = for_each_row(statement, [&](const SqliteStatement&) { ++rows; }); !ran)
        return failure_of(std::move(ran));
    return rows;
}

}  // namespace

std::filesystem::path existing_registry_path() {
    // The home is resolved as owlery_dir() resolves it, without creating it.
    return resolve_home(platform::home_rules(), platform::get_env).path / "owlery" / REGISTRY_FILE_NAME;
}

StoreResult<> register_agent_at(const std::filesystem::path& owlery_dir, std::string_view owl_id,
                                std::string_view address, std::uint32_t pid,
                                std::chrono::system_clock::time_point started) {
    if (StoreResult<> checked = check_spool_id(owl_id); !checked) return checked;
    // A named string declared before the statement, so the text is still alive when step() runs
    // with it bound.
    const std::string started_text = rfc3339_utc(started);
    StoreResult<SqliteConnection> db = open_registry(owlery_dir);
    if (!db) return failure_of(std::move(db));
    StoreResult<SqliteStatement> prepared = SqliteStatement::prepare(db.value().get(), REPLACE_AGENT);
    if (!prepared) return failure_of(std::move(prepared));
    SqliteStatement& statement = prepared.value();
    if (auto bound = statement.bind_text(1, owl_id); !bound) return bound;
    if (auto bound = statement.bind_text(2, address); !bound) return bound;
    // The pid widens to 64 bits without changing sign, so even 4294967295 is stored as a positive
    // integer that registry_pid accepts when it is read back.
    if (auto bound = statement.bind_int64(3, pid); !bound) return bound;
    if (auto bound = statement.bind_text(4, started_text); !bound) return bound;
    StoreResult<Step> stepped = statement.step();
    if (!stepped) return failure_of(std::move(stepped));
    return {};
}

StoreResult<std::uint64_t> unregister_agent_at(const std::filesystem::path& registry, std::string_view owl_id,
                                               std::optional<std::uint32_t> pid,
                                               std::optional<std::string_view> address) {
    if (StoreResult<> checked = check_spool_id(owl_id); !checked) return failure_of(std::move(checked));
    // Without a registry there is no row to remove, and none is created for the question.
    std::error_code probe;
    // With an error_code the probe does not throw on a file system error but returns false, so a
    // path that cannot be examined also counts as 0 rows.
    if (!std::filesystem::exists(registry, probe)) return std::uint64_t{0};
    // open_registry appends REGISTRY_FILE_NAME to the directory itself, so registry must end in
    // that name; otherwise the file probed above and the one opened here would differ.
    StoreResult<SqliteConnection> db = open_registry(registry.parent_path());
    if (!db) return failure_of(std::move(db));
    // The pid is tested first, so an address given without a pid still selects the statement that
    // matches on id alone.
    const std::string_view sql = !pid      ? DELETE_AGENT_COUNTED
                                 : address ? DELETE_AGENT_OF_PID_AND_ADDRESS
                                           : DELETE_AGENT_OF_PID;
    StoreResult<SqliteStatement> prepared = SqliteStatement::prepare(db.value().get(), sql);
    if (!prepared) return failure_of(std::move(prepared));
    SqliteStatement& statement = prepared.value();
    if (auto bound = statement.bind_text(1, owl_id); !bound) return failure_of(std::move(bound));
    // The nesting mirrors the choice of sql: a parameter is bound only when the chosen statement
    // has it, since SQLite refuses an index the statement does not contain.
    if (pid) {
        if (auto bound = statement.bind_int64(2, *pid); !bound) return failure_of(std::move(bound));
        if (address) {
            if (auto bound = statement.bind_text(3, *address); !bound) return failure_of(std::move(bound));
        }
    }
    return count_rows(statement);
}

StoreResult<> register_agent(std::string_view owl_id, std::string_view address) {
    return register_agent(owl_id, address, platform::current_pid());
}

StoreResult<> register_agent(std::string_view owl_id, std::string_view address, std::uint32_t pid) {
    // Refused before owlery_dir(), which would create the home.
    if (StoreResult<> checked = check_spool_id(owl_id); !checked) return checked;
    return register_agent_at(owlery_dir(), owl_id, address, pid, std::chrono::system_clock::now());
}

StoreResult<std::uint64_t> unregister_agent(std::string_view owl_id, std::uint32_t pid,
                                            std::optional<std::string_view> address) {
    // unregister_agent_at checks the id again, but here the check comes before
    // existing_registry_path, so a refused id gives UnsafeId even where no home can be determined
    // and that call would raise.
    if (StoreResult<> checked = check_spool_id(owl_id); !checked) return failure_of(std::move(checked));
    return unregister_agent_at(existing_registry_path(), owl_id, pid, address);
}

}  // namespace qor
