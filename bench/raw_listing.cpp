// The floor of qor agents and qor prune: the same reads, checks and writes straight against
// the SQLite C API, kill(2) and printf, in a process of its own as qor runs in one. What it
// leaves out is what qor adds on top: making stored texts printable, cutting them by
// characters rather than bytes, and the error reporting.
//
//   qor_bench_listing_floor agents REGISTRY   the listing, printed to standard output
//   qor_bench_listing_floor prune REGISTRY    the removal of the rows of ended processes
//
// Exits with 0, or 1 with SQLite's message on standard error.
#include <arpa/inet.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Without SQLITE_OPEN_CREATE, a missing registry is an error rather than a new empty file.
constexpr int OPEN_FLAGS = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// Reads the message before closing, since it belongs to the connection. Closes db itself, so
// callers just return the 1.
int fail(sqlite3* db, const char* what) {
    std::fprintf(stderr, "qor_bench_listing_floor: %s: %s\n", what, db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return 1;
}

// The pid rule: an integer from 1 to INT_MAX names a process kill(2) can ask about.
bool alive(sqlite3_stmt* row, int column, bool* is_pid) {
    *is_pid = sqlite3_column_type(row, column) == SQLITE_INTEGER;
    if (!*is_pid) return false;
    const sqlite3_int64 pid = sqlite3_column_int64(row, column);
    *is_pid = pid >= 0 && pid <= 4294967295LL;
    // Zero and values above INT_MAX still count as pids, but of no living process: 3000000000 is
    // listed as not alive and pruned. Zero must not reach kill, where it means the caller's own
    // process group.
    if (!*is_pid || pid == 0 || pid > INT_MAX) return false;
    // Signal 0 delivers nothing and only tests for existence. EPERM means the process exists but
    // belongs to someone this user may not signal.
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// "a.b.c.d:port" or "[v6]:port" on a loopback address: a key naming the socket address, or an
// empty text.
std::string live_key(const char* text, int length) {
    // The limit of 64 keeps the copy and its closing NUL inside host.
    if (text == nullptr || length <= 0 || length > 64) return {};
    char host[80];
    std::memcpy(host, text, static_cast<std::size_t>(length));
    host[length] = '\0';
    // The last colon is the one before the port, as an IPv6 address has colons of its own.
    char* colon = std::strrchr(host, ':');
    if (colon == nullptr || colon[1] == '\0') return {};
    *colon = '\0';
    char* end = nullptr;
    const unsigned long port = std::strtoul(colon + 1, &end, 10);
    // The number must run to the end of the text, so "80x" is refused.
    if (*end != '\0' || port > 65535) return {};
    unsigned char bytes[16];
    std::string key;
    if (host[0] == '[') {
        const std::size_t host_length = std::strlen(host);
        if (host[host_length - 1] != ']') return {};
        host[host_length - 1] = '\0';
        if (inet_pton(AF_INET6, host + 1, bytes) != 1) return {};
        static const unsigned char LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        static const unsigned char MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        // Accepts ::1 and the IPv4-mapped form of 127.x.x.x.
        const bool loopback = std::memcmp(bytes, LOOPBACK, 16) == 0 ||
                              (std::memcmp(bytes, MAPPED, 12) == 0 && bytes[12] == 127);
        if (!loopback) return {};
        key.assign(reinterpret_cast<const char*>(bytes), 16);
    } else {
        if (inet_pton(AF_INET, host, bytes) != 1 || bytes[0] != 127) return {};
        key.assign(reinterpret_cast<const char*>(bytes), 4);
    }
    key += static_cast<char>(port >> 8);
    key += static_cast<char>(port & 0xff);
    return key;
}

// Lets SQL group rows by live_key. Anything without a key becomes NULL, which the query then
// filters out.
void live_key_function(sqlite3_context* context, int, sqlite3_value** arguments) {
    if (sqlite3_value_type(arguments[0]) != SQLITE_TEXT) {
        sqlite3_result_null(context);
        return;
    }
    const std::string key = live_key(reinterpret_cast<const char*>(sqlite3_value_text(arguments[0])),
                                     sqlite3_value_bytes(arguments[0]));
    if (key.empty()) sqlite3_result_null(context);
    else sqlite3_result_blob(context, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
}

// On failure the connection is already closed through fail, so the caller must not use or close
// it.
int open_registry(const char* path, sqlite3** db) {
    if (sqlite3_open_v2(path, db, OPEN_FLAGS, nullptr) != SQLITE_OK) return fail(*db, "open");
    sqlite3_extended_result_codes(*db, 1);
    // Waits up to five seconds for another connection's lock before reporting busy.
    sqlite3_busy_timeout(*db, 5000);
    // The column check qor makes before it reads.
    sqlite3_stmt* columns = nullptr;
    if (sqlite3_prepare_v2(*db, "SELECT name FROM pragma_table_info('agents')", -1, &columns, nullptr) != SQLITE_OK)
        return fail(*db, "columns");
    int found = 0;
    while (sqlite3_step(columns) == SQLITE_ROW) ++found;
    sqlite3_finalize(columns);
    // A missing table yields no rows here rather than an error, so the count catches that case as
    // well.
    if (found < 4) return fail(*db, "the agents table");
    return 0;
}

// The returned pointer belongs to the statement and holds only until the next step, finalize or
// conversion of that column.
const char* text_or(sqlite3_stmt* row, int column, const char* otherwise) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
    return text != nullptr ? text : otherwise;
}

// Runs two queries in one transaction, so that the shared keys and the listed rows come from the
// same state of the registry.
int list(const char* path) {
    sqlite3* db = nullptr;
    if (open_registry(path, &db) != 0) return 1;
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db, "begin");
    sqlite3_create_function_v2(db, "floor_live_key", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, live_key_function,
                               nullptr, nullptr, nullptr);
    std::vector<std::string> shared;
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT key FROM (SELECT floor_live_key(address) AS key FROM agents) "
                           "WHERE key IS NOT NULL GROUP BY key HAVING count(*) > 1",
                           -1, &query, nullptr) != SQLITE_OK)
        return fail(db, "shared");
    while (sqlite3_step(query) == SQLITE_ROW)
        shared.emplace_back(static_cast<const char*>(sqlite3_column_blob(query, 0)),
                            static_cast<std::size_t>(sqlite3_column_bytes(query, 0)));
    sqlite3_finalize(query);
    // binary_search below depends on this order.
    std::sort(shared.begin(), shared.end());

    if (sqlite3_prepare_v2(db, "SELECT id, address, pid, started FROM agents ORDER BY id", -1, &query, nullptr) !=
        SQLITE_OK)
        return fail(db, "select");
    bool header = false;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(query)) == SQLITE_ROW) {
        // The header waits for the first row, so an empty registry prints only the "no agents"
        // line.
        if (!header) {
            std::printf("%-24s  %-21s  %10s  %-20s  %-9s  %-8s  %s\n", "ID", "ADDRESS", "PID", "STARTED", "ALIVE",
                        "LOOPBACK", "SHARED");
            header = true;
        }
        bool is_pid = false;
        // The type checks here and for the address come before text_or reads those columns as
        // text, because SQLite leaves a column's reported type undefined after a conversion.
        const bool is_alive = alive(query, 2, &is_pid);
        const std::string key = sqlite3_column_type(query, 1) == SQLITE_TEXT
                                    ? live_key(text_or(query, 1, ""), sqlite3_column_bytes(query, 1))
                                    : std::string();
        const bool is_shared = !key.empty() && std::binary_search(shared.begin(), shared.end(), key);
        // The precision cuts and the width pads, so long values cannot shift the columns.
        std::printf("%-24.24s  %-21.21s  %10.10s  %-20.20s  %-9s  %-8s  %s\n", text_or(query, 0, "NULL"),
                    text_or(query, 1, "NULL"), text_or(query, 2, "NULL"), text_or(query, 3, "NULL"),
                    !is_pid    ? "not a pid"
                    : is_alive ? "yes"
                               : "no",
                    key.empty() ? "no" : "yes", is_shared ? "yes" : "no");
    }
    sqlite3_finalize(query);
    // The loop also ends on an error, and only SQLITE_DONE means that every row was seen.
    if (step != SQLITE_DONE) return fail(db, "step");
    if (!header) std::printf("no agents registered\n");
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db, "commit");
    sqlite3_close(db);
    return 0;
}

// Collects the rows of ended processes first, then deletes them by id and pid, and prints after
// the commit, so that only removals that took effect are reported.
int prune(const char* path) {
    sqlite3* db = nullptr;
    if (open_registry(path, &db) != 0) return 1;
    // Takes the write lock before reading, so no other connection can change a row between the
    // check and its delete.
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db, "begin");
    struct Gone {
        std::string id;
        sqlite3_int64 pid;
    };
    std::vector<Gone> gone;
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id, pid FROM agents ORDER BY id", -1, &query, nullptr) != SQLITE_OK)
        return fail(db, "select");
    while (sqlite3_step(query) == SQLITE_ROW) {
        bool is_pid = false;
        // alive fills is_pid, so it has to be called before is_pid is tested. Rows with a non-text
        // id or a value that is no pid are left alone.
        if (sqlite3_column_type(query, 0) != SQLITE_TEXT || alive(query, 1, &is_pid) || !is_pid) continue;
        // The id is copied because SQLite's text goes away with the next step.
        gone.push_back({text_or(query, 0, ""), sqlite3_column_int64(query, 1)});
    }
    sqlite3_finalize(query);
    sqlite3_stmt* remove = nullptr;
    if (sqlite3_prepare_v2(db, "DELETE FROM agents WHERE id = ?1 AND pid = ?2", -1, &remove, nullptr) != SQLITE_OK)
        return fail(db, "delete");
    // Points into gone, which must not grow from here on.
    std::vector<const std::string*> removed;
    for (const Gone& row : gone) {
        // SQLITE_STATIC makes SQLite use the text in place; gone outlives the statement, so the
        // pointer holds.
        sqlite3_bind_text(remove, 1, row.id.data(), static_cast<int>(row.id.size()), SQLITE_STATIC);
        sqlite3_bind_int64(remove, 2, row.pid);
        if (sqlite3_step(remove) != SQLITE_DONE) return fail(db, "delete");
        // If two rows share id and pid, the first delete removes both and the second changes
        // nothing, so the id is reported once.
        if (sqlite3_changes(db) > 0) removed.push_back(&row.id);
        // A statement that has been stepped must be reset before it can take new bindings.
        sqlite3_reset(remove);
    }
    sqlite3_finalize(remove);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db, "commit");
    sqlite3_close(db);
    if (removed.empty()) std::printf("no rows of ended processes\n");
    for (const std::string* id : removed) std::printf("removed %s\n", id->c_str());
    return 0;
}

}  // namespace

// A wrong command or argument count exits with 2, which keeps it apart from the 1 of a failed run.
int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "agents") == 0) return list(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "prune") == 0) return prune(argv[2]);
    std::fprintf(stderr, "usage: qor_bench_listing_floor agents|prune REGISTRY\n");
    return 2;
}
