// The SQLite layer shared by the spool and the registry: owned connections and statements,
// the open sequence both stores run, and the one place where SQLite's result codes become a
// StoreError. The C API header stays out of here; sqlite3 and sqlite3_stmt are only named.
//
// Thread safety: connections are opened without SQLite's per-connection mutex, so a
// connection and its statements must be used by one thread at a time. Separate connections
// may be used on separate threads freely.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <qor/store_error.h>

struct sqlite3;
struct sqlite3_stmt;

namespace qor {

class BusyWait;
class QueuedBusyWait;

struct SqliteCloser {
    void operator()(sqlite3* db) const noexcept;
};

// An open connection, closed when released, and the state of its waiting on a locked database
// (see busy_wait.h), which SQLite's busy handler is given and which goes with the connection.
// Move-only; a moved-from or reset connection holds nothing.
class SqliteConnection {
public:
    SqliteConnection() noexcept;
    // Takes over db (closed when this goes, also when null) with a busy wait of its own, not
    // yet installed: see wait_when_busy.
    explicit SqliteConnection(sqlite3* db);
    SqliteConnection(SqliteConnection&& other) noexcept;
    SqliteConnection& operator=(SqliteConnection&& other) noexcept;
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;
    ~SqliteConnection();

    sqlite3* get() const noexcept { return db_.get(); }
    explicit operator bool() const noexcept { return db_ != nullptr; }
    // Closes the connection now.
    void reset() noexcept;

    // Makes the library's busy wait the connection's busy handler: a lock attempt retries
    // after pauses of about a millisecond and fails with SQLite's busy error at its first
    // retry 5000 ms or more after its first (BUSY_WAIT_LIMIT). Anything that sets SQLite's own
    // handler afterwards (sqlite3_busy_timeout, PRAGMA busy_timeout) replaces it, so it is
    // installed again after such a call. Where SQLite is built with blocking locks (Windows),
    // a write transaction instead waits in the system for the WAL writer lock, up to the same
    // 5000 ms, and the busy handler paces the locks that cannot block. Returns SQLite's error
    // when it cannot be installed.
    [[nodiscard]] StoreResult<> wait_when_busy();

    // Until cleared, a lock attempt also gives up at its first retry at or after deadline;
    // meanwhile the writer lock does not block, so that the busy handler can keep that bound.
    void set_busy_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) noexcept;

    // On Linux, makes the busy handler queue this connection's waits for the database at
    // database behind the library's other writers to it (queued_busy_wait.h), within the
    // same bound; elsewhere, and with an SQLite too old to attach the queue to the
    // connection, keeps the busy wait as it is. Returns SQLite's error when it cannot be
    // installed.
    [[nodiscard]] StoreResult<> queue_writers(const std::filesystem::path& database);

private:
    // Declared first so that they go last: SQLite may call the handler until the close.
    std::unique_ptr<QueuedBusyWait> queued_wait_;
    std::unique_ptr<BusyWait> busy_wait_;
    std::unique_ptr<sqlite3, SqliteCloser> db_;
};

struct SqliteFinalizer {
    void operator()(sqlite3_stmt* statement) const noexcept;
};

// Raises qor::FatalError, naming both versions, when the library was built with its own
// SQLite (the default) but the process runs on an older one, because the program also links
// another SQLite whose symbols took the place of the library's. Checked once per process;
// SqliteFile::of runs it first. Does nothing in a build with the system's SQLite.
void require_built_sqlite();

// The text SQLite is given as the file name of the database at path. Fails with
// StoreError::Kind::UnusablePath when path is not valid UTF-8 or holds a NUL byte. URI file
// names are enabled on every connection, so a relative path that begins with "file:" is
// handed over as "./file:...": it names the same file and is never read as a URI whose query
// parameters could change how the database is opened.
StoreResult<std::string> sqlite_file_name(const std::filesystem::path& path);

// A database file that SQLite may be given, checked once before anything is created for it:
// the SQLite this process runs on is the one the library was built with (require_built_sqlite)
// and the path has a name SQLite takes (sqlite_file_name), of a length that SQLite's file
// layer and the system take: StoreError::Kind::UnusablePath, "path is too long: ...", when
// its full form and the "-journal" beside it would pass SQLite's longest name (504 bytes on
// POSIX, 65,526 bytes of UTF-8 on Windows) or, on Windows, 32,767 UTF-16 units. Every open
// below takes one.
class SqliteFile {
public:
    static StoreResult<SqliteFile> of(std::filesystem::path path);

    const std::filesystem::path& path() const noexcept { return path_; }
    const std::string& sqlite_name() const noexcept { return name_; }

private:
    SqliteFile(std::filesystem::path path, std::string name) noexcept : path_(std::move(path)), name_(std::move(name)) {}

    std::filesystem::path path_;
    std::string name_;
};

// Opens the database file read-write, creating an empty database when the file is missing;
// URI file names allowed, no per-connection mutex, extended result codes on and a busy
// timeout of 5000 milliseconds, waited through by the library's busy wait rather than
// SQLite's own (see SqliteConnection::wait_when_busy). Fails with SQLite's error; no
// connection stays open on failure.
StoreResult<SqliteConnection> sqlite_open(const SqliteFile& file);

// The same for a database that must exist already: opened read-write without the create
// flag, so a missing file is an SQLite error (SQLITE_CANTOPEN) and nothing is created. For
// reading a store without leaving anything behind: read-write rather than read-only,
// because only a read-write connection removes the -wal and -shm files of a WAL database
// when it is the last one to close.
StoreResult<SqliteConnection> sqlite_open_existing(const SqliteFile& file);

// The open sequence of a store: a missing file is first created empty and private to the
// user (platform/platform.h), then sqlite_open, "PRAGMA journal_mode='WAL'" (its row is
// discarded), "PRAGMA busy_timeout=5000", after which the library's busy wait is installed
// again, and create_statement. On any failure the connection is closed and the error
// returned; a file that existed is then left as it was. When the private create fails, the
// file is opened only if it exists by then, so that SQLite never creates it with its own
// mode; when that open fails too, SQLite's error carries the create's error as its cause
// (a directory that refuses access, a missing directory), so the reason is not lost.
//
// While a file is still being switched to WAL (a fresh spool met by several writers at once)
// SQLite answers the journal-mode pragma with a busy error at once, without waiting through
// the busy timeout. That answer is transient, so this step alone is repeated after short
// random pauses before it counts as a failure. The step ends within the busy timeout, 5000
// milliseconds counted from the open, the busy waits inside the attempts included.
StoreResult<SqliteConnection> open_store_database(const SqliteFile& file, std::string_view create_statement);

// Runs the single statement sql to completion, discarding any rows. Returns SQLite's error
// on failure.
StoreResult<> sqlite_exec(sqlite3* db, std::string_view sql);

// The one place where an SQLite result code becomes a StoreError. Connections run with
// extended result codes, so code is the extended code; the message belongs to the call that
// just failed on db (SQLite's text for code when db is null).
StoreError sqlite_error(sqlite3* db, int code);

// A transaction on db, rolled back when it goes uncommitted. Closing the connection would roll
// it back as well; this does it at once, so the connection can go on. It must not outlive db.
class SqliteTransaction {
public:
    enum class Kind {
        Read,   // BEGIN: one snapshot for every statement until the end
        Write,  // BEGIN IMMEDIATE: the write lock first, waited for as every statement waits
    };

    static StoreResult<SqliteTransaction> begin(sqlite3* db, Kind kind);
    SqliteTransaction(SqliteTransaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    SqliteTransaction& operator=(SqliteTransaction&&) = delete;
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;
    ~SqliteTransaction();

    StoreResult<> commit();

private:
    explicit SqliteTransaction(sqlite3* db) noexcept : db_(db) {}
    sqlite3* db_;
};

// The storage class of a column value in the current row.
enum class SqliteType { Integer, Float, Text, Blob, Null };

// Where a step left a statement: a row is ready to be read, or the statement has finished.
enum class Step { Row, Done };

// One column value as SQLite stored it, type included: the stores may hold rows that other
// programs wrote, with any type in any column.
struct SqliteValue {
    SqliteType type = SqliteType::Null;
    std::int64_t integer = 0;  // Integer
    double real = 0;           // Float
    std::string bytes;         // Text and Blob, as stored: a text is not necessarily valid UTF-8
};

// A prepared statement, finalized when the object goes. It must not outlive its connection.
class SqliteStatement {
public:
    // Prepares the single statement sql on db. Returns SQLite's error on failure.
    static StoreResult<SqliteStatement> prepare(sqlite3* db, std::string_view sql);

    // Bind parameter index (from 1). The text is copied; an empty text binds '' (never NULL).
    [[nodiscard]] StoreResult<> bind_text(int index, std::string_view text);
    [[nodiscard]] StoreResult<> bind_int64(int index, std::int64_t value);

    // Runs the statement up to its next row: Step::Row when a row is ready to be read,
    // Step::Done when the statement has finished. Returns SQLite's error on failure.
    [[nodiscard]] StoreResult<Step> step();

    // Makes the statement ready to run again from its start, its bindings kept, so that one
    // prepared statement serves many runs. Fails with the error of the last step when that
    // step failed (SQLite reports it again here); the statement is reset either way.
    [[nodiscard]] StoreResult<> reset();

    // Read a column (from 0) of the row that step made ready.
    SqliteType column_type(int column) const noexcept;
    std::int64_t column_int64(int column) const noexcept;
    double column_double(int column) const noexcept;
    // The bytes of a text value as stored; valid until the next step or the statement's end.
    std::string_view column_text(int column) const noexcept;
    // The value of a column, whatever its type, copied out of the row.
    SqliteValue column_value(int column) const;

private:
    SqliteStatement(sqlite3* db, sqlite3_stmt* statement) noexcept : db_(db), statement_(statement) {}

    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, SqliteFinalizer> statement_;
};

// Steps statement to its end, handing every row to on_row(statement). The first failing step
// ends it with SQLite's error.
template <class OnRow>
StoreResult<> for_each_row(SqliteStatement& statement, OnRow&& on_row) {
    for (;;) {
        StoreResult<Step> step = statement.step();
        if (!step) return failure_of(std::move(step));
        if (step.value() == Step::Done) return {};
        on_row(std::as_const(statement));
    }
}

// The integer in the first column of the first row that sql gives, with ?1 bound to parameter
// when one is given; 0 when sql gives no row.
StoreResult<std::int64_t> single_integer(sqlite3* db, std::string_view sql,
                                         std::optional<std::int64_t> parameter = std::nullopt);

// The rowid of the last row db inserted (0 before any). Cannot fail.
std::int64_t last_insert_rowid(sqlite3* db) noexcept;

// The column names of table, in order; none when the database has no such table.
StoreResult<std::vector<std::string>> table_columns(sqlite3* db, std::string_view table);

// The lines of PRAGMA quick_check's answer other than "ok": none for a database that passes.
StoreResult<std::vector<std::string>> sqlite_quick_check(sqlite3* db);

}  // namespace qor
