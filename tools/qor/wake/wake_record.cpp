/*
 * Keeps a WakeState in a small SQLite database between runs. open() prepares the tables; update()
 * then loads the whole state into memory, hands it to the caller's function and writes it all
 * back. The steps share one write transaction, which load() and store() rely on but don't start
 * themselves. Failures travel up as StoreResult values, and the first one ends the work.
 */
#include "wake/wake_record.h"

#include <filesystem>
#include <system_error>

namespace qor::cli {
namespace {

// The CHECK together with the primary key holds clock to a single row, which store() replaces.
constexpr std::string_view CREATE_TABLES =
    "CREATE TABLE IF NOT EXISTS announced(id INTEGER PRIMARY KEY, sender BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS handed(id INTEGER PRIMARY KEY);"
    "CREATE TABLE IF NOT EXISTS senders(sender BLOB PRIMARY KEY, consecutive INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS clock(one INTEGER PRIMARY KEY CHECK (one = 1), last_at_ms INTEGER NOT NULL)";

// Cuts at every semicolon, so no statement passed here may contain one, not even inside a literal.
// The last statement needs none: find() gives npos and substr() takes the rest.
StoreResult<> run_each(sqlite3* db, std::string_view statements) {
    while (!statements.empty()) {
        const std::size_t end = statements.find(';');
        const std::string_view one = statements.substr(0, end);
        if (StoreResult<> ran = sqlite_exec(db, one); !ran) return ran;
        if (end == std::string_view::npos) break;
        statements.remove_prefix(end + 1);
    }
    return {};
}

// Empty tables give a default WakeState; without a clock row last_at_ms stays 0, which decide()
// takes as no announcement yet.
StoreResult<WakeState> load(sqlite3* db) {
    WakeState state;
    auto announced = SqliteStatement::prepare(db, "SELECT id, sender FROM announced");
    if (!announced) return failure_of(std::move(announced));
    if (auto read = for_each_row(*announced, [&](const SqliteStatement& row) {
            state.announced.emplace(row.column_int64(0), row.column_value(1).bytes);
        });
        !read)
        return failure_of(std::move(read));
    auto handed = SqliteStatement::prepare(db, "SELECT id FROM handed");
    if (!handed) return failure_of(std::move(handed));
    if (auto read = for_each_row(*handed, [&](const SqliteStatement& row) { state.handed.insert(row.column_int64(0)); });
        !read)
        return failure_of(std::move(read));
    auto senders = SqliteStatement::prepare(db, "SELECT sender, consecutive FROM senders");
    if (!senders) return failure_of(std::move(senders));
    if (auto read = for_each_row(*senders, [&](const SqliteStatement& row) {
            // The narrowing loses nothing for counts that store() wrote, since they came from the
            // same 32-bit type.
            state.consecutive[row.column_value(0).bytes] = static_cast<std::uint32_t>(row.column_int64(1));
        });
        !read)
        return failure_of(std::move(read));
    auto clock = SqliteStatement::prepare(db, "SELECT last_at_ms FROM clock WHERE one = 1");
    if (!clock) return failure_of(std::move(clock));
    if (auto read = for_each_row(*clock, [&](const SqliteStatement& row) { state.last_at_ms = row.column_int64(0); });
        !read)
        return failure_of(std::move(read));
    return state;
}

// SQLite wants a statement reset before new values are bound, so the reset here is what lets the
// loops in store() reuse one prepared statement.
StoreResult<> run_bound(SqliteStatement& statement) {
    if (StoreResult<Step> stepped = statement.step(); !stepped) return failure_of(std::move(stepped));
    return statement.reset();
}

StoreResult<> store(sqlite3* db, const WakeState& state) {
    // Clearing first drops ids that have left the state and keeps the inserts from clashing with
    // old primary keys. It also means that store() must run inside a transaction, or a failure
    // halfway would lose the old rows.
    if (auto cleared = run_each(db, "DELETE FROM announced;DELETE FROM handed;DELETE FROM senders"); !cleared)
        return cleared;
    // SQLite never treats a text and a blob as equal, and a BLOB column doesn't convert text. The
    // cast keeps every sender stored here as one type.
    auto announced = SqliteStatement::prepare(db, "INSERT INTO announced(id, sender) VALUES (?1, CAST(?2 AS BLOB))");
    if (!announced) return failure_of(std::move(announced));
    for (const auto& [id, sender] : state.announced) {
        if (auto bound = announced->bind_int64(1, id); !bound) return bound;
        if (auto bound = announced->bind_text(2, sender); !bound) return bound;
        if (auto ran = run_bound(*announced); !ran) return ran;
    }
    auto handed = SqliteStatement::prepare(db, "INSERT INTO handed(id) VALUES (?1)");
    if (!handed) return failure_of(std::move(handed));
    for (const std::int64_t id : state.handed) {
        if (auto bound = handed->bind_int64(1, id); !bound) return bound;
        if (auto ran = run_bound(*handed); !ran) return ran;
    }
    auto senders = SqliteStatement::prepare(db, "INSERT INTO senders(sender, consecutive) VALUES (CAST(?1 AS BLOB), ?2)");
    if (!senders) return failure_of(std::move(senders));
    for (const auto& [sender, count] : state.consecutive) {
        if (auto bound = senders->bind_text(1, sender); !bound) return bound;
        if (auto bound = senders->bind_int64(2, count); !bound) return bound;
        if (auto ran = run_bound(*senders); !ran) return ran;
    }
    // The clock table isn't cleared above: this creates its row the first time and replaces it
    // afterwards.
    auto clock = SqliteStatement::prepare(db, "INSERT OR REPLACE INTO clock(one, last_at_ms) VALUES (1, ?1)");
    if (!clock) return failure_of(std::move(clock));
    if (auto bound = clock->bind_int64(1, state.last_at_ms); !bound) return bound;
    return run_bound(*clock);
}

}  // namespace

StoreResult<WakeRecord> WakeRecord::open(const Perch& perch) {
    std::error_code error;
    // The overload with an error_code reports a filesystem failure there instead of throwing it.
    std::filesystem::create_directories(perch.dir(), error);
    StoreResult<SqliteFile> file = SqliteFile::of(perch.dir() / WAKE_RECORD_NAME);
    if (!file) return failure_of(std::move(file));
    // The tables are made below, one statement at a time; the open sequence needs one.
    StoreResult<SqliteConnection> db = open_store_database(*file, "CREATE TABLE IF NOT EXISTS announced(id INTEGER PRIMARY KEY, sender BLOB NOT NULL)");
    if (!db) return failure_of(std::move(db));
    // Runs on every open; IF NOT EXISTS leaves the tables of an existing record as they are.
    if (StoreResult<> made = run_each(db->get(), CREATE_TABLES); !made) return failure_of(std::move(made));
    // A lost record only means an announcement made again: no need to wait for the disk.
    if (StoreResult<> relaxed = sqlite_exec(db->get(), "PRAGMA synchronous=OFF"); !relaxed)
        return failure_of(std::move(relaxed));
    return WakeRecord(std::move(db).value());
}

StoreResult<> WakeRecord::update(const std::function<void(WakeState&)>& change) {
    // Begun before load(), so that no other program can write between the read and the write back
    // and have its change overwritten.
    StoreResult<SqliteTransaction> transaction = SqliteTransaction::begin(db_.get(), SqliteTransaction::Kind::Write);
    if (!transaction) return failure_of(std::move(transaction));
    StoreResult<WakeState> state = load(db_.get());
    if (!state) return failure_of(std::move(state));
    // The write transaction is open while change runs, so time spent in it keeps another program
    // waiting for its turn.
    change(*state);
    // A return before commit() leaves the old record in place, including the rows that store() had
    // already deleted.
    if (StoreResult<> stored = store(db_.get(), *state); !stored) return stored;
    return transaction->commit();
}

}  // namespace qor::cli
