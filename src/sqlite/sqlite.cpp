#include "sqlite/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>

#include <qor/fatal_error.h>

#include "base/utf8.h"
#include "platform/platform.h"
#include "sqlite/busy_wait.h"
#include "sqlite/queued_busy_wait.h"

namespace qor {

namespace {

constexpr int OPEN_FLAGS = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int BUSY_TIMEOUT_MS = 5000;
constexpr std::string_view JOURNAL_MODE_PRAGMA = "PRAGMA journal_mode='WAL'";
constexpr std::string_view BUSY_TIMEOUT_PRAGMA = "PRAGMA busy_timeout=5000";

// Writers queue on Linux, where the futex lets a waiter sleep until the turn is handed on,
// with an SQLite that can attach the queue to its connection, for the steps to find it.
#if defined(__linux__) && SQLITE_VERSION_NUMBER >= 3044000
#define QOR_QUEUED_WRITERS 1
constexpr const char* QUEUED_WAIT_KEY = "qor.queued_busy_wait";
#endif

// How long, counted from the open, and how often at most, the journal-mode step is repeated
// after a busy answer, and the longest pause between two attempts.
constexpr auto JOURNAL_MODE_RETRY_LIMIT = std::chrono::milliseconds(BUSY_TIMEOUT_MS);
constexpr int JOURNAL_MODE_MAX_ATTEMPTS = 2000;
constexpr std::chrono::microseconds JOURNAL_MODE_MAX_PAUSE = std::chrono::milliseconds(16);

bool is_busy(const StoreError& error) noexcept {
    return error.kind == StoreError::Kind::Sqlite && error.sqlite_primary == SQLITE_BUSY;
}

// SQLite gives the busy answer here without calling the busy handler: the connection already
// holds a read lock when it asks for the exclusive lock that switching the journal mode needs,
// and waiting could deadlock with another connection doing the same. When several
// connections meet a fresh file at once they can keep refusing one another, so the pauses
// are random and grow, which lets one of them through.
//
// The busy timeout bounds the whole step, counted from the open: an attempt may still wait in
// the busy handler (for the read lock, while another process holds the file exclusively), so
// the handler gives up at the deadline too, and no pause runs past it.
StoreResult<> set_journal_mode_wal(SqliteConnection& db, std::chrono::steady_clock::time_point deadline) {
    const auto start = std::chrono::steady_clock::now();
    const auto seed = static_cast<std::uint_fast32_t>(static_cast<std::uint64_t>(start.time_since_epoch().count()) ^
                                                      std::hash<std::thread::id>{}(std::this_thread::get_id()));
    std::minstd_rand random(seed);
    auto longest = std::chrono::microseconds(1000);
    db.set_busy_deadline(deadline);
    for (int attempt = 1;; ++attempt) {
        StoreResult<> result = sqlite_exec(db.get(), JOURNAL_MODE_PRAGMA);
        if (result || !is_busy(result.error())) {
            db.set_busy_deadline(std::nullopt);
            return result;
        }
        const auto pause = std::chrono::microseconds(
            std::uniform_int_distribution<std::int64_t>(100, longest.count())(random));
        if (attempt >= JOURNAL_MODE_MAX_ATTEMPTS || std::chrono::steady_clock::now() + pause >= deadline) return result;
        std::this_thread::sleep_for(pause);
        longest = std::min(longest * 2, JOURNAL_MODE_MAX_PAUSE);
    }
}

// Where the build has blocking locks (Windows), makes a write transaction wait in the system
// for the WAL writer lock for up to timeout_ms (0: not at all), so that it takes the lock the
// moment it is freed; after that time SQLite answers with its busy error without calling the
// busy handler again. The handler still paces every lock that cannot block (the read locks,
// the checkpointer's). Under Wine, which never grants a lock its waiter blocks for, and
// elsewhere, does nothing: the busy handler waits for that lock too. Returns SQLite's result
// code.
int block_on_write_lock([[maybe_unused]] sqlite3* db, [[maybe_unused]] int timeout_ms) noexcept {
#ifdef QOR_SQLITE_BLOCKING_LOCKS
    if (!platform::pending_file_locks_are_granted()) return SQLITE_OK;
    return sqlite3_setlk_timeout(db, timeout_ms, 0);
#else
    return SQLITE_OK;
#endif
}

// Different for every connection, also for connections that processes started at the same
// moment open at once, so that their waiters do not pause in step.
std::uint_fast32_t busy_wait_seed(const void* owner) noexcept {
    auto mixed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    mixed ^= static_cast<std::uint64_t>(platform::current_pid()) * 0x9E3779B97F4A7C15ull;
    mixed ^= static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(owner)) * 0xBF58476D1CE4E5B9ull;
    return static_cast<std::uint_fast32_t>(mixed ^ (mixed >> 32));
}

}  // namespace

StoreError sqlite_error(sqlite3* db, int code) {
    const char* message = db != nullptr ? sqlite3_errmsg(db) : nullptr;
    if (message == nullptr) message = sqlite3_errstr(code);
    return StoreError::sqlite(code, message != nullptr ? message : "");
}

void require_built_sqlite() {
#ifdef QOR_OWN_SQLITE
    // Linked statically, the library's own SQLite is replaced whenever the program also links
    // another one whose symbols the linker takes first (a system libsqlite3 named before it).
    // An older one could write the stores with the faults this build exists to avoid, so no
    // store is touched with it. The answer cannot change while the process runs.
    [[maybe_unused]] static const bool checked = [] {
        if (sqlite3_libversion_number() < SQLITE_VERSION_NUMBER) {
            throw FatalError(std::string("qor was built with SQLite ") + SQLITE_VERSION + " but runs on " +
                                 sqlite3_libversion(),
                             "another SQLite linked into this program took the place of qor's own; link the "
                             "program with qor's SQLite (qor::qor_sqlite, -lqor_sqlite) and no other");
        }
        return true;
    }();
#endif
}

void SqliteCloser::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

SqliteConnection::SqliteConnection() noexcept = default;

SqliteConnection::SqliteConnection(sqlite3* db) : db_(db) {
    busy_wait_ = std::make_unique<BusyWait>(busy_wait_seed(db));
}

SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept = default;

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
    if (this != &other) {
        // The connection goes before the wait its handler points at.
        reset();
        queued_wait_ = std::move(other.queued_wait_);
        busy_wait_ = std::move(other.busy_wait_);
        db_ = std::move(other.db_);
    }
    return *this;
}

SqliteConnection::~SqliteConnection() { reset(); }

void SqliteConnection::reset() noexcept {
    db_.reset();
    busy_wait_.reset();
    // After the close, which ends any transaction that still held the turn.
    queued_wait_.reset();
}

StoreResult<> SqliteConnection::wait_when_busy() {
    if (!db_ || !busy_wait_) return Failure{sqlite_error(nullptr, SQLITE_MISUSE)};
    int code = sqlite3_busy_handler(db_.get(), &BusyWait::callback, busy_wait_.get());
    // Installing a busy handler also turns blocking locks off, so they are set after it.
    if (code == SQLITE_OK) code = block_on_write_lock(db_.get(), BUSY_TIMEOUT_MS);
    if (code != SQLITE_OK) return Failure{sqlite_error(db_.get(), code)};
    return {};
}

void SqliteConnection::set_busy_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) noexcept {
    if (busy_wait_) busy_wait_->set_deadline(deadline);
    if (queued_wait_) queued_wait_->set_deadline(deadline);
    // A blocking wait for the write lock would not stop at the deadline, so while one is set
    // that lock is polled by the busy handler, which does.
    if (db_) block_on_write_lock(db_.get(), deadline ? 0 : BUSY_TIMEOUT_MS);
}

StoreResult<> SqliteConnection::queue_writers([[maybe_unused]] const std::filesystem::path& database) {
    if (!db_ || !busy_wait_) return Failure{sqlite_error(nullptr, SQLITE_MISUSE)};
#ifdef QOR_QUEUED_WRITERS
    auto queued = std::make_unique<QueuedBusyWait>(WriterQueue::side_file_of(database), busy_wait_seed(this));
    int code = sqlite3_set_clientdata(db_.get(), QUEUED_WAIT_KEY, queued.get(), nullptr);
    if (code == SQLITE_OK) code = sqlite3_busy_handler(db_.get(), &QueuedBusyWait::callback, queued.get());
    if (code != SQLITE_OK) {
        sqlite3_set_clientdata(db_.get(), QUEUED_WAIT_KEY, nullptr, nullptr);
        return Failure{sqlite_error(db_.get(), code)};
    }
    queued_wait_ = std::move(queued);
#endif
    return {};
}

void SqliteFinalizer::operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }

StoreResult<std::string> sqlite_file_name(const std::filesystem::path& path) {
    std::string name;
    try {
        // On Windows a long path gets the \\?\ form, which SQLite's Windows layer hands to the
        // wide file calls as it is.
        const std::u8string bytes = platform::long_path_form(path).u8string();
        name.assign(bytes.begin(), bytes.end());
    } catch (const std::system_error&) {
        // Only a native path that has no Unicode form gets here (Windows: a lone surrogate).
        return Failure{StoreError::unusable_path("path is not valid Unicode")};
    }
    if (name.find('\0') != std::string::npos) return Failure{StoreError::unusable_path("path holds a NUL character: " + name)};
    if (!is_valid_utf8(name)) return Failure{StoreError::unusable_path("path is not valid UTF-8: " + name)};
    // SQLite reads a name as a URI exactly when it begins with these five bytes. An absolute
    // path never does, so the name is relative and "./" keeps it naming the same file.
    if (name.starts_with("file:")) name.insert(0, "./");
    return name;
}

namespace {

// The Windows layer's twin of the default one that takes names of up to 32,767 UTF-16 units
// rather than MAX_PATH (260), as the long form of a path needs.
#ifdef _WIN32
constexpr const char* SQLITE_VFS = "win32-longpath";
#else
constexpr const char* SQLITE_VFS = nullptr;
#endif

// The longest name SQLite gives a file of its own after the database's: "-journal" (the -wal
// and -shm names are shorter). SQLite refuses a database whose journal name would not fit.
constexpr std::size_t LONGEST_COMPANION_SUFFIX = 8;
#ifdef _WIN32
// The most UTF-16 units a Windows path may have, in its long form too (UNICODE_STRING).
constexpr std::size_t LONGEST_WINDOWS_PATH = 32767;
#endif

// The path made absolute, as SQLite's layer makes it before the open; on Windows in the long
// form it is given.
std::filesystem::path full_form(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path full = std::filesystem::absolute(path, error);
    if (error) return path;
#ifdef _WIN32
    return platform::long_path_form(full);
#else
    return full.lexically_normal();
#endif
}

// Why full is too long for SQLite or the system, or nothing when it fits. SQLite's limit is
// its file layer's (mxPathname: 512 bytes on POSIX, 65,534 on Windows), which the full name
// and its journal's suffix must fit. On Windows the long form also takes at most 32,767
// UTF-16 units, companion names included.
std::optional<std::string> length_problem(const std::filesystem::path& full) {
    const std::size_t utf8_size = full.u8string().size();
    const sqlite3_vfs* vfs = sqlite3_vfs_find(SQLITE_VFS);
    if (vfs != nullptr && vfs->mxPathname > 0) {
        const auto longest = static_cast<std::size_t>(vfs->mxPathname) - LONGEST_COMPANION_SUFFIX;
        if (utf8_size > longest)
            return "path is too long: its full form is " + std::to_string(utf8_size) +
                   " bytes in UTF-8, and SQLite takes at most " + std::to_string(longest);
    }
#ifdef _WIN32
    const std::size_t longest_units = LONGEST_WINDOWS_PATH - LONGEST_COMPANION_SUFFIX;
    if (full.native().size() > longest_units)
        return "path is too long: its full form is " + std::to_string(full.native().size()) +
               " UTF-16 units, and Windows takes at most " + std::to_string(longest_units);
#endif
    return std::nullopt;
}

// Fails with a path that SQLite or the system would refuse for its length, before anything is
// created for it. On Linux PATH_MAX (4096) is not what decides: the kernel applies it to each
// path it is given, a deeper one can be reached through relative calls, and SQLite's 504
// bytes come first. SQLite resolves links in the name, so a path too long as written is
// measured again with them resolved (only then: a lookup for every open would cost more than
// the rare path whose links make it longer, which SQLite still refuses on its own).
StoreResult<> check_path_length(const std::filesystem::path& path) {
    const std::filesystem::path full = full_form(path);
    std::optional<std::string> problem = length_problem(full);
#ifndef _WIN32
    if (problem) {
        std::error_code error;
        const std::filesystem::path resolved = std::filesystem::weakly_canonical(full, error);
        if (!error) problem = length_problem(resolved);
    }
#endif
    if (problem) return Failure{StoreError::unusable_path(std::move(*problem))};
    return {};
}

}  // namespace

StoreResult<SqliteFile> SqliteFile::of(std::filesystem::path path) {
    // Before anything is created: nothing is written with a SQLite this build refuses, and a
    // path SQLite cannot take leaves no trace.
    require_built_sqlite();
    StoreResult<std::string> name = sqlite_file_name(path);
    if (!name) return failure_of(std::move(name));
    if (StoreResult<> fits = check_path_length(path); !fits) return failure_of(std::move(fits));
    return SqliteFile(std::move(path), std::move(name).value());
}

namespace {

// sqlite_open's steps with the open flags given.
StoreResult<SqliteConnection> open_with_flags(const SqliteFile& file, int flags) {
    sqlite3* raw = nullptr;
    const int code = sqlite3_open_v2(file.sqlite_name().c_str(), &raw, flags, SQLITE_VFS);
    // SQLite may hand back a handle even when the open failed; it must be closed either way.
    SqliteConnection db(raw);
    if (code != SQLITE_OK) return Failure{sqlite_error(db.get(), code)};
    sqlite3_extended_result_codes(db.get(), 1);
    // The connection starts with the busy timeout of 5000 ms, which the library's own wait
    // then takes over with the same bound.
    const int timeout_code = sqlite3_busy_timeout(db.get(), BUSY_TIMEOUT_MS);
    if (timeout_code != SQLITE_OK) return Failure{sqlite_error(db.get(), timeout_code)};
    if (StoreResult<> waiting = db.wait_when_busy(); !waiting) return failure_of(std::move(waiting));
    return db;
}

}  // namespace

StoreResult<SqliteConnection> sqlite_open(const SqliteFile& file) { return open_with_flags(file, OPEN_FLAGS); }

StoreResult<SqliteConnection> sqlite_open_existing(const SqliteFile& file) {
    return open_with_flags(file, OPEN_FLAGS & ~SQLITE_OPEN_CREATE);
}

StoreResult<SqliteConnection> open_store_database(const SqliteFile& file, std::string_view create_statement) {
    // A store is nearly always there already: it is opened as one that exists first, so that
    // no exclusive create is tried for nothing. One that is not there is created here, private
    // to the user, so that SQLite never creates the file with its default mode; its -wal and
    // -shm files take the database's mode. Losing the exclusive create to another process is
    // as good as winning it. When the create fails, SQLite opens only a file that exists, and
    // the create's error says why it could not otherwise.
    const auto opened_at = std::chrono::steady_clock::now();
    StoreResult<SqliteConnection> db = sqlite_open_existing(file);
    // SQLite opens a file that it cannot open for writing read-only, and one that another
    // process created between SQLite's two tries is such a file: only a connection that may
    // write is kept from this first open.
    if (!db || sqlite3_db_readonly(db.value().get(), "main") != 0) {
        const auto created = platform::create_private_file(file.path());
        db = created ? sqlite_open(file) : sqlite_open_existing(file);
        if (!db) {
            if (created) return db;
            StoreError error = std::move(db).error();
            error.cause = created.error();
            return Failure{std::move(error)};
        }
    }
    const auto journal_mode_deadline = opened_at + JOURNAL_MODE_RETRY_LIMIT;
    if (StoreResult<> done = set_journal_mode_wal(db.value(), journal_mode_deadline); !done)
        return failure_of(std::move(done));
    if (StoreResult<> done = sqlite_exec(db.value().get(), BUSY_TIMEOUT_PRAGMA); !done)
        return failure_of(std::move(done));
    // The pragma has just put SQLite's own busy handler back.
    if (StoreResult<> waiting = db.value().wait_when_busy(); !waiting) return failure_of(std::move(waiting));
    if (StoreResult<> queued = db.value().queue_writers(file.path()); !queued) return failure_of(std::move(queued));
    if (StoreResult<> done = sqlite_exec(db.value().get(), create_statement); !done) return failure_of(std::move(done));
    return db;
}

StoreResult<> sqlite_exec(sqlite3* db, std::string_view sql) {
    StoreResult<SqliteStatement> statement = SqliteStatement::prepare(db, sql);
    if (!statement) return failure_of(std::move(statement));
    return for_each_row(statement.value(), [](const SqliteStatement&) {});
}

StoreResult<std::int64_t> single_integer(sqlite3* db, std::string_view sql, std::optional<std::int64_t> parameter) {
    StoreResult<SqliteStatement> query = SqliteStatement::prepare(db, sql);
    if (!query) return failure_of(std::move(query));
    if (parameter) {
        if (StoreResult<> bound = query.value().bind_int64(1, *parameter); !bound) return failure_of(std::move(bound));
    }
    StoreResult<Step> step = query.value().step();
    if (!step) return failure_of(std::move(step));
    if (step.value() != Step::Row) return std::int64_t{0};
    return query.value().column_int64(0);
}

std::int64_t last_insert_rowid(sqlite3* db) noexcept { return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db)); }

StoreResult<std::vector<std::string>> table_columns(sqlite3* db, std::string_view table) {
    StoreResult<SqliteStatement> query = SqliteStatement::prepare(db, "SELECT name FROM pragma_table_info(?1)");
    if (!query) return failure_of(std::move(query));
    if (StoreResult<> bound = query.value().bind_text(1, table); !bound) return failure_of(std::move(bound));
    std::vector<std::string> columns;
    StoreResult<> read = for_each_row(query.value(),
                                      [&](const SqliteStatement& row) { columns.emplace_back(row.column_text(0)); });
    if (!read) return failure_of(std::move(read));
    return columns;
}

StoreResult<SqliteStatement> SqliteStatement::prepare(sqlite3* db, std::string_view sql) {
    if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return Failure{sqlite_error(nullptr, SQLITE_TOOBIG)};
    sqlite3_stmt* raw = nullptr;
    const int code = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    SqliteStatement statement(db, raw);
    if (code != SQLITE_OK) return Failure{sqlite_error(db, code)};
    // Text without a statement (blank or a comment) prepares to nothing; nothing would run.
    if (raw == nullptr) return Failure{sqlite_error(nullptr, SQLITE_MISUSE)};
    return statement;
}

StoreResult<> SqliteStatement::bind_text(int index, std::string_view text) {
    // A null pointer would bind SQL NULL rather than the empty text.
    const char* data = text.data() != nullptr ? text.data() : "";
    const int code = sqlite3_bind_text64(statement_.get(), index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (code != SQLITE_OK) return Failure{sqlite_error(db_, code)};
    return {};
}

StoreResult<> SqliteStatement::bind_int64(int index, std::int64_t value) {
    const int code = sqlite3_bind_int64(statement_.get(), index, static_cast<sqlite3_int64>(value));
    if (code != SQLITE_OK) return Failure{sqlite_error(db_, code)};
    return {};
}

StoreResult<Step> SqliteStatement::step() {
    const int code = sqlite3_step(statement_.get());
#ifdef QOR_QUEUED_WRITERS
    // A writer that waited its turn hands it on as soon as its transaction has ended.
    if (void* queued = sqlite3_get_clientdata(db_, QUEUED_WAIT_KEY); queued != nullptr)
        static_cast<QueuedBusyWait*>(queued)->after_step(db_);
#endif
    if (code == SQLITE_ROW) return Step::Row;
    if (code == SQLITE_DONE) return Step::Done;
    return Failure{sqlite_error(db_, code)};
}

StoreResult<> SqliteStatement::reset() {
    const int code = sqlite3_reset(statement_.get());
    if (code != SQLITE_OK) return Failure{sqlite_error(db_, code)};
    return {};
}

SqliteType SqliteStatement::column_type(int column) const noexcept {
    switch (sqlite3_column_type(statement_.get(), column)) {
        case SQLITE_INTEGER: return SqliteType::Integer;
        case SQLITE_FLOAT: return SqliteType::Float;
        case SQLITE_TEXT: return SqliteType::Text;
        case SQLITE_BLOB: return SqliteType::Blob;
        default: return SqliteType::Null;
    }
}

std::int64_t SqliteStatement::column_int64(int column) const noexcept {
    return static_cast<std::int64_t>(sqlite3_column_int64(statement_.get(), column));
}

double SqliteStatement::column_double(int column) const noexcept {
    return sqlite3_column_double(statement_.get(), column);
}

std::string_view SqliteStatement::column_text(int column) const noexcept {
    const unsigned char* text = sqlite3_column_text(statement_.get(), column);
    // The byte count is read after the text so that it counts the bytes returned.
    const int size = sqlite3_column_bytes(statement_.get(), column);
    if (text == nullptr || size <= 0) return {};
    return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)};
}

SqliteValue SqliteStatement::column_value(int column) const {
    SqliteValue value;
    value.type = column_type(column);
    switch (value.type) {
        case SqliteType::Null: break;
        case SqliteType::Integer: value.integer = column_int64(column); break;
        case SqliteType::Float: value.real = column_double(column); break;
        // SQLite hands out a blob's bytes unchanged through its text accessor.
        case SqliteType::Text:
        case SqliteType::Blob: value.bytes = std::string(column_text(column)); break;
    }
    return value;
}

StoreResult<SqliteTransaction> SqliteTransaction::begin(sqlite3* db, Kind kind) {
    if (StoreResult<> begun = sqlite_exec(db, kind == Kind::Write ? "BEGIN IMMEDIATE" : "BEGIN"); !begun)
        return failure_of(std::move(begun));
    return SqliteTransaction(db);
}

SqliteTransaction::~SqliteTransaction() {
    if (db_ != nullptr)
        ignore_result(sqlite_exec(db_, "ROLLBACK"),
                      "closing the connection rolls back what this could not; the rows stay as they were");
}

StoreResult<> SqliteTransaction::commit() {
    StoreResult<> committed = sqlite_exec(db_, "COMMIT");
    if (committed) db_ = nullptr;
    return committed;
}

StoreResult<std::vector<std::string>> sqlite_quick_check(sqlite3* db) {
    StoreResult<SqliteStatement> query = SqliteStatement::prepare(db, "PRAGMA quick_check");
    if (!query) return failure_of(std::move(query));
    std::vector<std::string> problems;
    StoreResult<> read = for_each_row(query.value(), [&](const SqliteStatement& row) {
        const std::string_view line = row.column_text(0);
        if (line != "ok") problems.emplace_back(line);
    });
    if (!read) return failure_of(std::move(read));
    return problems;
}

}  // namespace qor
