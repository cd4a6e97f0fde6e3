/*
 * Reports what is wrong with the agent registry without opening it in a way that could change it,
 * and tells the caller which agent ids it holds. The file on disk is judged first, then the
 * schema, then the rows, and each stage runs only when the one before it left something to read.
 * Rows are loaded into memory in one pass, checked one at a time, then compared with each other
 * for shared addresses. Problems go into the shared findings, while the return value keeps "nobody
 * is registered" (an empty set) apart from "could not be told" (nothing).
 */
#include "doctor/doctor_registry.h"

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include <qor/delivery.h>
#include <qor/registry.h>

#include "inspection/home_inspection.h"
#include "doctor/doctor_files.h"
#include "doctor/doctor_sqlite.h"
#include "output/text_table.h"
#include "stores/store_reading.h"
#include "stores/stored_agent.h"

namespace qor::cli {
namespace {

constexpr std::string_view SELECT_AGENTS = "SELECT id, address, pid FROM agents ORDER BY id";
// Wider than what SELECT_AGENTS reads: "started" is only required to exist, and its values are
// never looked at here.
constexpr std::string_view AGENT_COLUMNS[] = {"id", "address", "pid", "started"};

std::string_view type_name(SqliteType type) {
    switch (type) {
        case SqliteType::Null: return "NULL";
        case SqliteType::Integer: return "an integer";
        case SqliteType::Float: return "a real number";
        case SqliteType::Text: return "text";
        case SqliteType::Blob: return "a blob";
    }
    // Reached only by a value outside the enumerators; without it such a value would run off the
    // end of a function that must return something.
    return "NULL";
}

// How a stored value reads in a message: a text quoted and printable, anything else by type.
std::string shown(const SqliteValue& value) {
    if (value.type == SqliteType::Text) return quoted_text(value.bytes);
    // Integers stay unquoted, so a message tells the integer 7 from the text "7".
    if (value.type == SqliteType::Integer) return std::to_string(value.integer);
    return std::string(type_name(value.type));
}

// One row as stored, with no type assumed: a SQLite column can hold a value of another type than
// the one declared, and check_row has to see that.
struct AgentRowText {
    SqliteValue id;
    SqliteValue address;
    SqliteValue pid;
};

// What the router makes of one row: a pid it can check, an address it can send to, a process
// that is still there.
void check_row(const std::filesystem::path& registry, const AgentRowText& row, Findings& findings) {
    const std::string agent = "agent " + shown(row.id) + ": ";
    if (row.id.type != SqliteType::Text)
        findings.warning("row_id_not_text", "agent", registry, agent + "its id is not text, so no lookup can ever find the row");
    const std::optional<std::uint32_t> pid = registry_pid(row.pid);
    // A bad pid does not end the checks: the address is still judged below, so one row can earn
    // several warnings. For example, 4294967296 is one past the range and gives no pid, which also
    // rules out the row_dead warning.
    if (!pid)
        findings.warning("row_pid_invalid", "agent", registry,
                         agent + "its pid " + shown(row.pid) +
                             " is no process id (an integer from 0 to 4294967295): the router can never tell "
                             "whether it runs, and qor prune never removes the row");
    if (row.address.type != SqliteType::Text)
        findings.warning("row_address_not_text", "agent", registry,
                         agent + "its address is " + std::string(type_name(row.address.type)) +
                             ", not text: no live send ever reaches it, its messages go to its spool");
    else if (!parse_socket_address(row.address.bytes))
        findings.warning("row_address_unparsable", "agent", registry,
                         agent + "its address " + shown(row.address) +
                             " is not an address like 127.0.0.1:41234 or [::1]:41234: no live send ever reaches "
                             "it, its messages go to its spool");
    else if (!parse_live_address(row.address.bytes))
        findings.warning("row_address_not_loopback", "agent", registry,
                         agent + "its address " + shown(row.address) +
                             " is not a loopback address, and a live send goes only to one: its messages go to "
                             "its spool");
    // prune follows the router: it removes the row only when nothing answers at the live
    // address a send would try, and keeps a row whose address no send tries. The pid alone
    // decides nothing: in a home that a Windows and a POSIX build share, each writes its own
    // system's pids.
    if (pid && !is_process_alive(*pid)) {
        Finding& dead = findings.warning("row_dead", "agent", registry,
                                         agent + "its process " + std::to_string(*pid) + " is gone; " +
                                             (live_address_of(row.address)
                                                  ? "qor prune removes the row unless its address answers, "
                                                    "which decides: a pid that the other build of a shared "
                                                    "home wrote (WSL beside Windows) names no process here"
                                                  : "qor prune keeps the row, since no send tries its address"));
        // The fix is offered only where prune could act: the address must be one a send tries, and
        // the id must be text because the fix names the row by its bytes. Otherwise the warning
        // stands without a fix.
        if (live_address_of(row.address) && row.id.type == SqliteType::Text)
            dead.fixed_by(Fix{Fix::Kind::PruneRow, registry, {}, row.id.bytes});
    }
}

// Two rows that name one address: a live send for either reaches whichever listens there.
void check_shared_addresses(const std::filesystem::path& registry, const std::vector<AgentRowText>& rows,
                            Findings& findings) {
    // Rows share an address when the live-address rule reads their texts as one socket address
    // ([::1]:4000 and [0:0:0:0:0:0:0:1]:4000 are one), as qor agents marks them; an address no
    // live send goes to is no shared one.
    struct Sharers {
        std::string first_text;
        std::vector<std::string> ids;
    };
    std::map<AddressKey, Sharers> by_address;
    for (const AgentRowText& row : rows) {
        const std::optional<platform::SocketAddress> live = live_address_of(row.address);
        if (!live) continue;
        // The first row with an address creates its entry here, with no ids yet; the next line
        // relies on that to keep the first row's spelling for the message. Rows arrive ordered by
        // id, so that is the lowest id's spelling.
        Sharers& sharers = by_address[address_key(*live)];
        if (sharers.ids.empty()) sharers.first_text = row.address.bytes;
        sharers.ids.push_back(shown(row.id));
    }
    for (const auto& [key, sharers] : by_address) {
        // One warning per address, not per pair: three agents on one address give a single finding
        // that lists all three.
        if (sharers.ids.size() < 2) continue;
        std::string names;
        for (const std::string& id : sharers.ids) names += (names.empty() ? "" : ", ") + id;
        findings.warning("address_shared", "agent", registry,
                         "agents " + names + " share the address \"" + printable(sharers.first_text) +
                             "\": a live send to one of them reaches whichever listens there");
    }
}

StoreResult<std::vector<AgentRowText>> read_rows(sqlite3* db) {
    StoreResult<SqliteStatement> query = SqliteStatement::prepare(db, SELECT_AGENTS);
    if (!query) return failure_of(std::move(query));
    std::vector<AgentRowText> rows;
    StoreResult<> read = for_each_row(query.value(), [&](const SqliteStatement& row) {
        rows.push_back({row.column_value(0), row.column_value(1), row.column_value(2)});
    });
    // Rows gathered before a failure are dropped, so the caller never takes part of the registry
    // for the whole.
    if (!read) return failure_of(std::move(read));
    return rows;
}

enum class Schema { Complete, NoTable, Broken };

// Whether the agents table is there with every column the router and the registration use.
Schema check_schema(const std::filesystem::path& registry, sqlite3* db, Findings& findings) {
    const StoreResult<std::vector<std::string>> columns = table_columns(db, "agents");
    if (!columns) {
        findings.error("registry_schema_unreadable", "registry", registry, "cannot read its schema: " + columns.error().describe());
        return Schema::Broken;
    }
    // A SQLite table has at least one column, so an empty list means the table is absent, which is
    // a warning rather than an error.
    if (columns.value().empty()) {
        findings.warning("registry_no_table", "registry", registry,
                         "it has no agents table, so no agent is registered; the next registration creates it");
        return Schema::NoTable;
    }
    const std::vector<std::string_view> missing = missing_columns(columns.value(), AGENT_COLUMNS);
    // Each missing column gets its own error, so a table without pid and started yields two.
    for (const std::string_view column : missing)
        findings.error("registry_column_missing", "registry", registry,
                       "its agents table lacks the column " + std::string(column) +
                           ": every lookup and registration fails, and opening it does not add the column");
    return missing.empty() ? Schema::Complete : Schema::Broken;
}

}  // namespace

std::optional<std::set<std::string>> check_registry(const Home& home, IntegrityCheck integrity, Findings& findings) {
    const DatabaseFiles files = database_files(home.registry_file());
    check_database_files(files, findings);
    // No registry is a definite answer, so the set is empty rather than absent: check_perches may
    // then call perches unregistered, which it does not do when given nothing.
    if (!files.main.exists()) return std::set<std::string>();
    if (files.main.kind == FileFacts::Kind::Unknown) return std::nullopt;
    if (!files.main.regular()) {
        findings.error("registry_not_regular", "registry", files.db, "not a regular file: every delivery and registration fails");
        return std::nullopt;
    }
    // Together with the test for a regular file above, this meets what open_untouched requires of
    // files.main.
    if (!files.main.readable) return std::nullopt;
    const std::optional<SqliteConnection> db = open_untouched(files, "registry", integrity, findings);
    if (!db) return std::nullopt;
    const Schema schema = check_schema(files.db, db->get(), findings);
    if (schema == Schema::NoTable) return std::set<std::string>();
    // Even when only "started" is missing and the SELECT could still run, the rows are not read.
    if (schema == Schema::Broken) return std::nullopt;
    const StoreResult<std::vector<AgentRowText>> rows = read_rows(db->get());
    if (!rows) {
        findings.error("registry_rows_unreadable", "registry", files.db, "cannot read its rows: " + rows.error().describe());
        return std::nullopt;
    }
    std::set<std::string> ids;
    for (const AgentRowText& row : rows.value()) {
        check_row(files.db, row, findings);
        // A row whose id is not text has been reported by check_row but stays out of the set,
        // since no lookup finds it.
        if (row.id.type == SqliteType::Text) ids.insert(row.id.bytes);
    }
    // Needs every row at once, so it runs after the loop.
    check_shared_addresses(files.db, rows.value(), findings);
    return ids;
}

}  // namespace qor::cli
