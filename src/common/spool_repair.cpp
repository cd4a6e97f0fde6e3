// The repair of a broken spool: check, lock, copy, recover, build a fresh spool, set the
// broken files aside and put the fresh spool in their place.
#include "common/spool_repair_internal.h"

#include <sqlite3.h>
#ifdef QOR_SQLITE_RECOVER
#include <sqlite3recover.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <qor/perch_path.h>

#include "base/scope_guard.h"
#include "base/time_text.h"
#include "common/owlery_places.h"
#include "common/spool_internal.h"
#include "platform/platform.h"

namespace qor {
namespace {

namespace fs = std::filesystem;

// The columns that every write and take of the spool names; a table without one of them
// fails every use, and no open adds them.
constexpr std::array<std::string_view, 5> REQUIRED_COLUMNS = {"id", "from_id", "body", "created_at", "ttl_seconds"};

// The files SQLite keeps beside a database, which go with it.
constexpr std::array<std::string_view, 3> BESIDE = {"-wal", "-shm", "-journal"};

// How many names spool.db.broken-<time>-N are tried before the repair gives up.
constexpr int MAX_ASIDE_NAMES = 100;

fs::path with_suffix(const fs::path& file, std::string_view suffix) {
    fs::path named = file;
    named += std::string(suffix);
    return named;
}

std::string path_text(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// 20260131T091500Z: the time of the repair, in a file name on every platform.
std::string compact_utc_now() {
    std::string text = rfc3339_utc(std::chrono::system_clock::now());
    std::erase(text, '-');
    std::erase(text, ':');
    return text;
}

bool has_all(const std::vector<std::string>& columns) {
    return std::all_of(REQUIRED_COLUMNS.begin(), REQUIRED_COLUMNS.end(), [&](std::string_view column) {
        return std::find(columns.begin(), columns.end(), column) != columns.end();
    });
}

std::string missing_text(const std::vector<std::string>& columns) {
    std::string missing;
    for (const std::string_view column : REQUIRED_COLUMNS)
        if (std::find(columns.begin(), columns.end(), column) == columns.end())
            missing += (missing.empty() ? "" : ", ") + std::string(column);
    return missing;
}

bool table_exists(sqlite3* db, std::string_view schema, std::string_view table) {
    StoreResult<std::int64_t> found = single_integer(
        db, "SELECT count(*) FROM " + std::string(schema) + ".sqlite_schema WHERE type = 'table' AND name = '" +
                std::string(table) + "'");
    return found && found.value() > 0;
}

std::int64_t integer_or_zero(sqlite3* db, const std::string& sql) {
    StoreResult<std::int64_t> value = single_integer(db, sql);
    return value ? value.value() : 0;
}

// SQLite's own exclusive lock on a database file, taken through its VFS without reading a
// byte of the file, so that it can be taken on a file that is no database: it is granted
// only while no connection of any process holds the file (a connection in WAL mode holds a
// shared lock for as long as it is open). Released when this goes.
class ExclusiveLock {
public:
    static StoreResult<ExclusiveLock> take(const SqliteFile& file) {
        StoreResult<SqliteConnection> db = sqlite_open_existing(file);
        if (!db) return failure_of(std::move(db));
        sqlite3_file* handle = nullptr;
        const int found = sqlite3_file_control(db.value().get(), "main", SQLITE_FCNTL_FILE_POINTER, &handle);
        if (found != SQLITE_OK || handle == nullptr || handle->pMethods == nullptr)
            return Failure{sqlite_error(db.value().get(), found != SQLITE_OK ? found : SQLITE_MISUSE)};
        ExclusiveLock lock(std::move(db).value(), handle);
        // Up the steps SQLite's own pager takes, which every VFS accepts.
        for (const int level : {SQLITE_LOCK_SHARED, SQLITE_LOCK_RESERVED, SQLITE_LOCK_EXCLUSIVE}) {
            const int locked = handle->pMethods->xLock(handle, level);
            if (locked == SQLITE_OK) continue;
            if ((locked & 0xff) == SQLITE_BUSY)
                return Failure{StoreError::sqlite(
                    locked, path_text(file.path()) +
                                " is held by another process (an agent, a sender or another repair has it open): "
                                "stop it and try again")};
            return Failure{sqlite_error(nullptr, locked)};
        }
        lock.held_ = true;
        return lock;
    }

    ExclusiveLock(ExclusiveLock&& other) noexcept
        : db_(std::move(other.db_)), file_(std::exchange(other.file_, nullptr)), held_(std::exchange(other.held_, false)) {}
    ExclusiveLock& operator=(ExclusiveLock&&) = delete;
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;
    ~ExclusiveLock() { release(); }

    // Unlocks and closes the file now.
    void release() noexcept {
        if (file_ != nullptr) file_->pMethods->xUnlock(file_, SQLITE_LOCK_NONE);
        file_ = nullptr;
        held_ = false;
        db_.reset();
    }

private:
    ExclusiveLock(SqliteConnection db, sqlite3_file* file) noexcept : db_(std::move(db)), file_(file) {}

    SqliteConnection db_;
    sqlite3_file* file_;
    bool held_ = false;
};

StoreResult<> copy_file_bytes(const fs::path& from, const fs::path& to) {
    Result<platform::ReadableFile, std::error_code> source = platform::ReadableFile::open(from);
    if (!source) return Failure{StoreError::io("cannot open " + path_text(from), source.error())};
    Result<std::string, std::error_code> bytes = source.value().read_all();
    if (!bytes) return Failure{StoreError::io("cannot read " + path_text(from), bytes.error())};
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out.write(bytes.value().data(), static_cast<std::streamsize>(bytes.value().size()));
    out.close();
    if (!out) return Failure{StoreError::io("cannot write " + path_text(to), std::make_error_code(std::errc::io_error))};
    return {};
}

// A private directory in the perch for the copies and the fresh spool, removed with
// everything in it when the repair ends.
class WorkDir {
public:
    static StoreResult<WorkDir> make(const fs::path& perch_dir) {
        const fs::path dir = perch_dir / (".repair-" + compact_utc_now() + "-" + std::to_string(platform::current_pid()));
        std::error_code error;
        if (!fs::create_directory(dir, error))
            return Failure{StoreError::io("cannot create " + path_text(dir),
                                          error ? error : std::make_error_code(std::errc::file_exists))};
        fs::permissions(dir, fs::perms::owner_all, error);
        return WorkDir(dir);
    }
    WorkDir(WorkDir&& other) noexcept : dir_(std::exchange(other.dir_, fs::path())) {}
    WorkDir& operator=(WorkDir&&) = delete;
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    ~WorkDir() {
        if (dir_.empty()) return;
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    const fs::path& dir() const noexcept { return dir_; }

private:
    explicit WorkDir(fs::path dir) noexcept : dir_(std::move(dir)) {}
    fs::path dir_;
};

// Runs SQLite's recovery on the copy at broken, writing what it reads to salvaged: the schema
// it finds, every row it can place, and the rows of pages no table owns any more in the table
// lost_and_found. What it said when it stopped short goes to notes.
StoreResult<> recover_into(const fs::path& broken, const fs::path& salvaged, std::vector<std::string>& notes) {
#ifdef QOR_SQLITE_RECOVER
    StoreResult<SqliteFile> input = SqliteFile::of(broken);
    if (!input) return failure_of(std::move(input));
    StoreResult<SqliteConnection> db = sqlite_open_existing(input.value());
    if (!db) return failure_of(std::move(db));
    StoreResult<std::string> output = sqlite_file_name(salvaged);
    if (!output) return failure_of(std::move(output));
    sqlite3_recover* recover = sqlite3_recover_init(db.value().get(), "main", output.value().c_str());
    if (recover == nullptr) return Failure{sqlite_error(nullptr, SQLITE_NOMEM)};
    static constexpr char LOST_AND_FOUND[] = "lost_and_found";
    int keep_rowids = 1;
    sqlite3_recover_config(recover, SQLITE_RECOVER_LOST_AND_FOUND, const_cast<char*>(LOST_AND_FOUND));
    sqlite3_recover_config(recover, SQLITE_RECOVER_ROWIDS, &keep_rowids);
    sqlite3_recover_run(recover);
    const int code = sqlite3_recover_errcode(recover);
    const char* message = sqlite3_recover_errmsg(recover);
    if (code != SQLITE_OK)
        notes.push_back(std::string("SQLite's recovery stopped short: ") +
                        (message != nullptr ? message : sqlite3_errstr(code)));
    sqlite3_recover_finish(recover);
    return {};
#else
    (void)broken;
    (void)salvaged;
    (void)notes;
    return Failure{StoreError::io("this build's SQLite has no recovery extension, so nothing can be salvaged",
                                  std::make_error_code(std::errc::function_not_supported))};
#endif
}

struct Salvage {
    std::uint64_t saved = 0;
    std::uint64_t waiting = 0;
    std::int64_t highest_id = 0;
    std::uint64_t absent_ids = 0;
    std::uint64_t unplaced = 0;
};

// The column names of the salvaged messages table, in order.
StoreResult<std::vector<std::string>> salvaged_columns(sqlite3* db) {
    StoreResult<SqliteStatement> query =
        SqliteStatement::prepare(db, "SELECT name FROM pragma_table_info('messages', 'salvaged')");
    if (!query) return failure_of(std::move(query));
    std::vector<std::string> columns;
    StoreResult<> read = for_each_row(query.value(),
                                      [&](const SqliteStatement& row) { columns.emplace_back(row.column_text(0)); });
    if (!read) return failure_of(std::move(read));
    return columns;
}

// The CREATE statement of the salvaged messages table, when it has every column the spool
// needs; nothing otherwise (its rows are counted as unplaced and noted).
StoreResult<std::optional<std::string>> usable_table(sqlite3* db, Salvage& salvage, std::vector<std::string>& notes) {
    if (!table_exists(db, "salvaged", "messages")) return std::optional<std::string>();
    StoreResult<std::vector<std::string>> columns = salvaged_columns(db);
    if (!columns) return failure_of(std::move(columns));
    const std::int64_t rows = integer_or_zero(db, "SELECT count(*) FROM salvaged.messages");
    if (!has_all(columns.value())) {
        salvage.unplaced += static_cast<std::uint64_t>(rows);
        notes.push_back("its messages table lacks " + missing_text(columns.value()) + ": its " + std::to_string(rows) +
                        (rows == 1 ? " row is" : " rows are") + " no message, and the fresh spool starts empty");
        return std::optional<std::string>();
    }
    StoreResult<SqliteStatement> query = SqliteStatement::prepare(
        db, "SELECT sql FROM salvaged.sqlite_schema WHERE type = 'table' AND name = 'messages'");
    if (!query) return failure_of(std::move(query));
    std::optional<std::string> create;
    StoreResult<> read = for_each_row(query.value(), [&](const SqliteStatement& row) {
        create = std::string(row.column_text(0));
    });
    if (!read) return failure_of(std::move(read));
    return create;
}

// The highest id the broken spool held or handed out, as recovery read it: its rows, its
// sqlite_sequence and the rows of pages no table owns any more.
std::int64_t highest_seen(sqlite3* db) {
    std::int64_t highest = 0;
    if (table_exists(db, "salvaged", "messages"))
        highest = std::max(highest, integer_or_zero(db, "SELECT coalesce(max(rowid), 0) FROM salvaged.messages"));
    if (table_exists(db, "salvaged", "sqlite_sequence"))
        highest = std::max(highest, integer_or_zero(db, "SELECT coalesce(max(seq), 0) FROM salvaged.sqlite_sequence "
                                                        "WHERE name = 'messages'"));
    if (table_exists(db, "salvaged", "lost_and_found"))
        highest = std::max(highest, integer_or_zero(db, "SELECT coalesce(max(id), 0) FROM salvaged.lost_and_found"));
    return highest;
}

// Fills the fresh spool at fresh_perch from the recovered database at salvaged_file: the
// messages table as it was (every column, whatever migrations gave it) with its rows and
// indexes, or the library's own table when it had none that holds messages; the sequence set
// to the highest id seen.
StoreResult<Salvage> build_fresh(const fs::path& fresh_perch, const fs::path& salvaged_file,
                                 std::vector<std::string>& notes) {
    Salvage salvage;
    // The library's own table first: a spool of a table that holds no messages starts with it.
    StoreResult<SqliteConnection> opened = open_spool(fresh_perch);
    if (!opened) return failure_of(std::move(opened));
    sqlite3* db = opened.value().get();
    StoreResult<std::string> attached_name = sqlite_file_name(salvaged_file);
    if (!attached_name) return failure_of(std::move(attached_name));
    {
        StoreResult<SqliteStatement> attach = SqliteStatement::prepare(db, "ATTACH DATABASE ?1 AS salvaged");
        if (!attach) return failure_of(std::move(attach));
        if (auto bound = attach.value().bind_text(1, attached_name.value()); !bound) return failure_of(std::move(bound));
        if (auto stepped = attach.value().step(); !stepped) return failure_of(std::move(stepped));
    }
    StoreResult<std::optional<std::string>> create = usable_table(db, salvage, notes);
    if (!create) return failure_of(std::move(create));
    StoreResult<SqliteTransaction> transaction = SqliteTransaction::begin(db, SqliteTransaction::Kind::Write);
    if (!transaction) return failure_of(std::move(transaction));
    if (create.value()) {
        // The table as the broken spool had it, so that every column it had comes along.
        if (auto dropped = sqlite_exec(db, "DROP TABLE main.messages"); !dropped) return failure_of(std::move(dropped));
        if (auto made = sqlite_exec(db, *create.value()); !made) return failure_of(std::move(made));
        const std::int64_t recovered = integer_or_zero(db, "SELECT count(*) FROM salvaged.messages");
        // A row that breaks the table's rules (a NOT NULL column read as NULL) stays out.
        if (auto copied = sqlite_exec(db, "INSERT OR IGNORE INTO main.messages SELECT * FROM salvaged.messages ORDER BY rowid");
            !copied)
            return failure_of(std::move(copied));
        const std::int64_t kept = integer_or_zero(db, "SELECT count(*) FROM main.messages");
        if (kept < recovered) {
            salvage.unplaced += static_cast<std::uint64_t>(recovered - kept);
            notes.push_back(std::to_string(recovered - kept) + " recovered rows break the table's rules and stay out");
        }
        StoreResult<SqliteStatement> indexes = SqliteStatement::prepare(
            db, "SELECT sql FROM salvaged.sqlite_schema WHERE type = 'index' AND tbl_name = 'messages' AND sql IS NOT NULL");
        if (!indexes) return failure_of(std::move(indexes));
        std::vector<std::string> index_sql;
        if (auto read = for_each_row(indexes.value(), [&](const SqliteStatement& row) {
                index_sql.emplace_back(row.column_text(0));
            });
            !read)
            return failure_of(std::move(read));
        for (const std::string& sql : index_sql)
            ignore_result(sqlite_exec(db, sql), "an index is only for speed; the library adds its own when missing");
    }
    if (table_exists(db, "salvaged", "lost_and_found")) {
        const std::int64_t lost = integer_or_zero(db, "SELECT count(*) FROM salvaged.lost_and_found");
        if (lost > 0) {
            salvage.unplaced += static_cast<std::uint64_t>(lost);
            notes.push_back(std::to_string(lost) + (lost == 1 ? " row" : " rows") +
                            " on pages that no table owns any more (a damaged tree, or rows deleted before) were "
                            "not put back");
        }
    }
    salvage.highest_id = highest_seen(db);
    if (salvage.highest_id > 0) {
        if (!table_exists(db, "main", "sqlite_sequence")) {
            notes.push_back("the messages table has no AUTOINCREMENT, so SQLite may give a later message an id "
                            "used before");
        } else {
            StoreResult<SqliteStatement> raise = SqliteStatement::prepare(
                db, "UPDATE sqlite_sequence SET seq = max(seq, ?1) WHERE name = 'messages'");
            if (!raise) return failure_of(std::move(raise));
            if (auto bound = raise.value().bind_int64(1, salvage.highest_id); !bound) return failure_of(std::move(bound));
            if (auto stepped = raise.value().step(); !stepped) return failure_of(std::move(stepped));
            if (sqlite3_changes(db) == 0) {
                StoreResult<SqliteStatement> insert =
                    SqliteStatement::prepare(db, "INSERT INTO sqlite_sequence (name, seq) VALUES ('messages', ?1)");
                if (!insert) return failure_of(std::move(insert));
                if (auto bound = insert.value().bind_int64(1, salvage.highest_id); !bound)
                    return failure_of(std::move(bound));
                if (auto stepped = insert.value().step(); !stepped) return failure_of(std::move(stepped));
            }
        }
    }
    if (auto committed = transaction.value().commit(); !committed) return failure_of(std::move(committed));
    if (auto detached = sqlite_exec(db, "DETACH DATABASE salvaged"); !detached) return failure_of(std::move(detached));
    salvage.saved = static_cast<std::uint64_t>(integer_or_zero(db, "SELECT count(*) FROM messages"));
    StoreResult<std::vector<std::string>> columns = table_columns(db, "messages");
    const bool has_delivered =
        columns && std::find(columns.value().begin(), columns.value().end(), "delivered") != columns.value().end();
    salvage.waiting = has_delivered
                          ? static_cast<std::uint64_t>(integer_or_zero(db, "SELECT count(*) FROM messages WHERE delivered = 0"))
                          : salvage.saved;
    if (salvage.highest_id > 0) {
        const std::int64_t in_range = single_integer(db, "SELECT count(*) FROM messages WHERE id BETWEEN 1 AND ?1",
                                                     salvage.highest_id)
                                          .value_or(0);
        salvage.absent_ids = static_cast<std::uint64_t>(salvage.highest_id - in_range);
    }
    return salvage;
}

// The first free name spool.db.broken-<time>[-N]: nothing has it, nor its -wal, -shm or
// -journal.
StoreResult<fs::path> aside_name(const fs::path& spool) {
    const std::string base = path_text(spool.filename()) + ".broken-" + compact_utc_now();
    for (int n = 0; n < MAX_ASIDE_NAMES; ++n) {
        const fs::path candidate = spool.parent_path() / (n == 0 ? base : base + "-" + std::to_string(n));
        bool free = !platform::name_exists(candidate);
        for (const std::string_view suffix : BESIDE) free = free && !platform::name_exists(with_suffix(candidate, suffix));
        if (free) return candidate;
    }
    return Failure{StoreError::io("no free name like " + base + " beside " + path_text(spool),
                                  std::make_error_code(std::errc::file_exists))};
}

// Moves the files of spool that exist to aside (the files beside it first, the database
// last, so that no new database ever meets an old -wal), each made private. On a failure the
// ones moved go back.
StoreResult<std::vector<fs::path>> set_aside(const fs::path& spool, const fs::path& aside) {
    std::vector<std::pair<fs::path, fs::path>> moves;
    for (const std::string_view suffix : BESIDE)
        if (platform::name_exists(with_suffix(spool, suffix)))
            moves.emplace_back(with_suffix(spool, suffix), with_suffix(aside, suffix));
    moves.emplace_back(spool, aside);
    std::vector<std::pair<fs::path, fs::path>> done;
    for (const auto& [from, to] : moves) {
        if (auto moved = platform::move_file_no_replace(from, to); !moved) {
            for (auto undo = done.rbegin(); undo != done.rend(); ++undo)
                ignore_result(platform::move_file_no_replace(undo->second, undo->first),
                              "the first failure is the one reported");
            return Failure{StoreError::io("cannot move " + path_text(from) + " to " + path_text(to), moved.error())};
        }
        done.emplace_back(from, to);
    }
    std::vector<fs::path> kept;
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
        std::error_code ignored;
#ifndef _WIN32
        fs::permissions(it->second, fs::perms::owner_read | fs::perms::owner_write, ignored);
#endif
        kept.push_back(it->second);
    }
    return kept;
}

// The marker written when a row waits and removed when none does, as the agent's take keeps it.
void match_marker(const fs::path& perch_dir) {
    StoreResult<std::vector<SpoolMessage>> waiting = spool_pending_at(perch_dir, 1, spool_now_secs());
    if (!waiting) return;
    if (!waiting.value().empty()) mark_has_messages(perch_dir);
    else ignore_result(platform::remove_regular_file(marker_file_in(perch_dir)), "the marker is only a hint");
}

}  // namespace

bool is_broken_spool_error(const StoreError& error) noexcept {
    if (error.kind != StoreError::Kind::Sqlite) return false;
    if (error.sqlite_primary == SQLITE_NOTADB || error.sqlite_primary == SQLITE_CORRUPT) return true;
    // The library's statements name only the table's columns, so SQLite's answer to one of
    // them that the table lacks means the table is not the spool's.
    return error.sqlite_primary == SQLITE_ERROR &&
           (error.message.starts_with("no such column") || error.message.find("has no column named") != std::string::npos);
}

StoreError naming_broken_spool(StoreError error, const fs::path& spool_file, std::string_view owl_id) {
    if (!is_broken_spool_error(error)) return error;
    error.message += ": the spool " + path_text(spool_file) + " is broken; qor spool repair " + std::string(owl_id) +
                     " sets it aside and saves what can be read";
    return error;
}

namespace {

// What is wrong with the database at db, or nothing when it is a healthy spool (a database
// without a messages table included: the next write creates the table). SQLite's error when
// it cannot tell.
StoreResult<std::optional<std::string>> fault_of(SqliteConnection db) {
    StoreResult<std::vector<std::string>> problems = sqlite_quick_check(db.get());
    if (!problems) {
        if (is_broken_spool_error(problems.error())) return std::optional<std::string>(problems.error().describe());
        return failure_of(std::move(problems));
    }
    if (!problems.value().empty()) {
        std::string fault = "fails PRAGMA quick_check: " + problems.value().front();
        if (problems.value().size() > 1) fault += " (and " + std::to_string(problems.value().size() - 1) + " more)";
        return std::optional<std::string>(fault);
    }
    StoreResult<std::vector<std::string>> columns = table_columns(db.get(), "messages");
    if (!columns) {
        if (is_broken_spool_error(columns.error())) return std::optional<std::string>(columns.error().describe());
        return failure_of(std::move(columns));
    }
    if (!columns.value().empty() && !has_all(columns.value()))
        return std::optional<std::string>("its messages table lacks " + missing_text(columns.value()) +
                                          ": every write and take fails");
    return std::optional<std::string>();
}

// fault_of for the database file alone, read without a lock and without its -wal, creating
// and changing nothing: for a spool that another process holds, whose -wal it may be writing.
StoreResult<std::optional<std::string>> fault_of_file_alone(const fs::path& spool) {
    StoreResult<std::string> name = sqlite_file_name(spool);
    if (!name) return failure_of(std::move(name));
    std::string uri = "file:";
    for (const char c : name.value()) {
        if (c == '?' || c == '#' || c == '%') {
            static constexpr char HEX[] = "0123456789ABCDEF";
            uri += '%';
            uri += HEX[static_cast<unsigned char>(c) >> 4];
            uri += HEX[static_cast<unsigned char>(c) & 0x0f];
        } else {
            uri += c;
        }
    }
    uri += "?mode=ro&immutable=1";
    sqlite3* raw = nullptr;
    const int code = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                     nullptr);
    SqliteConnection db(raw);
    if (code != SQLITE_OK) return Failure{sqlite_error(db.get(), code)};
    sqlite3_extended_result_codes(db.get(), 1);
    return fault_of(std::move(db));
}

// fault_of for a copy the repair made, which may be changed.
StoreResult<std::optional<std::string>> fault_of_copy(const fs::path& copy) {
    StoreResult<SqliteFile> file = SqliteFile::of(copy);
    if (!file) return failure_of(std::move(file));
    StoreResult<SqliteConnection> db = sqlite_open_existing(file.value());
    if (!db) {
        if (is_broken_spool_error(db.error())) return std::optional<std::string>(db.error().describe());
        return failure_of(std::move(db));
    }
    return fault_of(std::move(db).value());
}

}  // namespace

StoreResult<SpoolRepair> spool_repair_at(const fs::path& perch_dir) {
    SpoolRepair report;
    report.spool = spool_file_in(perch_dir);
    StoreResult<SqliteFile> file = SqliteFile::of(report.spool);
    if (!file) return failure_of(std::move(file));
    std::error_code error;
    const fs::file_status status = fs::symlink_status(report.spool, error);
    if (status.type() == fs::file_type::not_found) return report;
    if (error) return Failure{StoreError::io("cannot look at " + path_text(report.spool), error)};
    if (status.type() != fs::file_type::regular)
        return Failure{StoreError::io(path_text(report.spool) + " is no regular file; only one can be repaired",
                                      std::make_error_code(std::errc::invalid_argument))};

    // Everything below looks at the spool only through a copy taken under SQLite's exclusive
    // lock, so that no reader of this repair's own changes a byte of the files, a -wal
    // included, and no writer changes them meanwhile.
    StoreResult<ExclusiveLock> lock = ExclusiveLock::take(file.value());
    if (!lock) {
        // A spool in use may well be healthy; then that is the answer, and nothing is touched.
        if (lock.error().sqlite_primary == SQLITE_BUSY) {
            StoreResult<std::optional<std::string>> alone = fault_of_file_alone(report.spool);
            if (alone && !alone.value()) {
                report.outcome = SpoolRepair::Outcome::Healthy;
                return report;
            }
        }
        return failure_of(std::move(lock));
    }
    StoreResult<WorkDir> work = WorkDir::make(perch_dir);
    if (!work) return failure_of(std::move(work));
    const fs::path copy = work.value().dir() / "broken.db";
    if (auto copied = copy_file_bytes(report.spool, copy); !copied) return failure_of(std::move(copied));
    if (const fs::path wal = with_suffix(report.spool, "-wal"); platform::path_exists(wal))
        if (auto copied = copy_file_bytes(wal, with_suffix(copy, "-wal")); !copied) return failure_of(std::move(copied));
    {
        // The check reads a copy of its own, so that recovery gets the copy as it was made.
        const fs::path checked = work.value().dir() / "checked.db";
        if (auto copied = copy_file_bytes(copy, checked); !copied) return failure_of(std::move(copied));
        if (platform::path_exists(with_suffix(copy, "-wal")))
            if (auto copied = copy_file_bytes(with_suffix(copy, "-wal"), with_suffix(checked, "-wal")); !copied)
                return failure_of(std::move(copied));
        StoreResult<std::optional<std::string>> fault = fault_of_copy(checked);
        if (!fault) return failure_of(std::move(fault));
        if (!fault.value()) {
            report.outcome = SpoolRepair::Outcome::Healthy;
            return report;
        }
        report.fault = *fault.value();
    }

    const fs::path salvaged = work.value().dir() / "salvaged.db";

    if (auto recovered = recover_into(copy, salvaged, report.notes); !recovered) return failure_of(std::move(recovered));
    const fs::path fresh_perch = work.value().dir() / "fresh";
    StoreResult<Salvage> salvage = build_fresh(fresh_perch, salvaged, report.notes);
    if (!salvage) return failure_of(std::move(salvage));
    report.saved = salvage.value().saved;
    report.waiting = salvage.value().waiting;
    report.highest_id = salvage.value().highest_id;
    report.absent_ids = salvage.value().absent_ids;
    report.unplaced = salvage.value().unplaced;
    const fs::path fresh = spool_file_in(fresh_perch);
    for (const std::string_view suffix : BESIDE)
        if (platform::name_exists(with_suffix(fresh, suffix)))
            return Failure{StoreError::io("the fresh spool " + path_text(fresh) + " was not closed cleanly",
                                          std::make_error_code(std::errc::device_or_resource_busy))};

    StoreResult<fs::path> aside = aside_name(report.spool);
    if (!aside) return failure_of(std::move(aside));
#ifdef _WIN32
    // Windows renames no file that a process holds open without delete sharing, as SQLite opens
    // its own: the lock goes first, and a process that opened the spool since fails the move.
    lock.value().release();
#endif
    StoreResult<std::vector<fs::path>> moved = set_aside(report.spool, aside.value());
    if (!moved) return failure_of(std::move(moved));
    report.set_aside = std::move(moved).value();
    if (auto placed = platform::move_file_no_replace(fresh, report.spool); !placed)
        return Failure{StoreError::io("the broken spool is kept at " + path_text(aside.value()) +
                                          ", but a new spool.db appeared meanwhile and the fresh one could not take "
                                          "its place; run the repair again",
                                      placed.error())};
    lock.value().release();
    match_marker(perch_dir);
    report.outcome = SpoolRepair::Outcome::Repaired;
    return report;
}

StoreResult<> spool_move_at(const fs::path& from_perch, const fs::path& to_perch) {
    const fs::path from = spool_file_in(from_perch);
    const fs::path to = spool_file_in(to_perch);
    StoreResult<SqliteFile> file = SqliteFile::of(from);
    if (!file) return failure_of(std::move(file));
    if (StoreResult<SqliteFile> target = SqliteFile::of(to); !target) return failure_of(std::move(target));
    bool taken = platform::name_exists(to);
    for (const std::string_view suffix : BESIDE) taken = taken || platform::name_exists(with_suffix(to, suffix));
    if (taken)
        return Failure{StoreError::io(path_text(to_perch) + " holds a spool already",
                                      std::make_error_code(std::errc::file_exists))};
    StoreResult<ExclusiveLock> lock = ExclusiveLock::take(file.value());
    if (!lock) return failure_of(std::move(lock));
    if (!platform::path_exists(to_perch))
        if (auto created = platform::create_directories(to_perch); !created)
            return Failure{StoreError::io("cannot create perch directory " + path_text(to_perch), created.error())};
#ifdef _WIN32
    lock.value().release();
#endif
    if (auto moved = set_aside(from, to); !moved) return failure_of(std::move(moved));
    lock.value().release();
    const fs::path marker = marker_file_in(from_perch);
    if (platform::name_exists(marker))
        ignore_result(platform::remove_regular_file(marker), "the marker is only a hint; the new one is written below");
    match_marker(to_perch);
    return {};
}

StoreResult<SpoolRepair> spool_repair(std::string_view owl_id) {
    const Home home = Home::resolve();
    Result<Perch, StoreError> perch = perch_or_refusal(home, owl_id);
    if (!perch) return failure_of(std::move(perch));
    return spool_repair_at(perch.value().dir());
}

}  // namespace qor
