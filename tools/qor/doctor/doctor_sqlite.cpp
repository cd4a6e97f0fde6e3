#include "doctor/doctor_sqlite.h"

#include <sqlite3.h>

#include <cstdint>

#include "stores/store_reading.h"

namespace qor::cli {
namespace {

constexpr std::string_view IMMUTABLE = "mode=ro&immutable=1";
constexpr std::string_view READONLY_SHM = "mode=ro&readonly_shm=1";

// A URI file name for path: "file:", the path with every byte but the unreserved ones and
// "/" percent-encoded (so "?", "#" and "%" stay part of the name), then the query. An
// absolute path gets an empty authority, so that "//x" is not read as a host.
std::string file_uri(const std::string& path, std::string_view query) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string uri = path.starts_with('/') ? "file://" : "file:";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            uri += c;
        } else {
            uri += '%';
            uri += HEX[byte >> 4];
            uri += HEX[byte & 0x0f];
        }
    }
    return uri + "?" + std::string(query);
}

// The query to open files with, or why the database cannot be read untouched.
Result<std::string_view, std::string> choose_mode(const DatabaseFiles& files) {
    if (files.journal.exists() && files.journal.size > 0)
        return Failure{
            std::string("a rollback journal waits beside it; reading it as it should be read means "
                        "rolling the unfinished transaction back, which writes the database")};
    const bool wal_holds_data = files.wal.exists() && files.wal.size > 0;
    const bool in_use = files.in_use == std::optional<bool>(true);
    if (!wal_holds_data && !in_use) return IMMUTABLE;
    if (!files.wal.regular() || !files.shm.regular() || !files.wal.readable || !files.shm.readable)
        return Failure{
            std::string("its -wal holds transactions and there is no readable -shm beside it; reading "
                        "them needs a WAL index, which SQLite would write as a new -shm")};
    if (files.main.size == 0)
        return Failure{
            std::string("the database file is empty beside a -wal, and SQLite deletes such a -wal when "
                        "it opens the database")};
    return READONLY_SHM;
}

// The code of a store that is no database or fails the check: "spool_corrupt", say.
std::string broken_code(std::string_view check, std::string_view what) {
    return std::string(check) + "_" + std::string(what);
}

bool is_not_a_database(const StoreError& error) {
    return error.kind == StoreError::Kind::Sqlite && error.sqlite_primary == SQLITE_NOTADB;
}

// The problems PRAGMA quick_check finds, or with Skipped none, once the schema has been read:
// reading it is what tells a file that is no database, or one whose first pages are broken.
StoreResult<std::vector<std::string>> integrity_problems(sqlite3* db, IntegrityCheck integrity) {
    if (integrity == IntegrityCheck::Whole) return sqlite_quick_check(db);
    if (StoreResult<> schema = sqlite_exec(db, "SELECT count(*) FROM sqlite_schema"); !schema)
        return failure_of(std::move(schema));
    return std::vector<std::string>();
}

}  // namespace

std::optional<SqliteConnection> open_untouched(const DatabaseFiles& files, std::string_view check,
                                               IntegrityCheck integrity, Findings& findings) {
    findings.settle();
    const Result<std::string_view, std::string> mode = choose_mode(files);
    if (!mode) {
        findings.info("store_not_checked", check, files.db, "not checked: " + mode.error());
        return std::nullopt;
    }
    const StoreResult<std::string> name = sqlite_file_name(files.db);
    if (!name) {
        findings.error("store_unusable_path", check, files.db, "cannot be read: " + name.error().describe());
        return std::nullopt;
    }
    const std::string uri = file_uri(name.value(), mode.value());
    sqlite3* raw = nullptr;
    const int code = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                     nullptr);
    // SQLite may hand back a handle even when the open failed; it is closed either way.
    SqliteConnection db(raw);
    if (code != SQLITE_OK) {
        findings.error("store_unopenable", check, files.db, std::string("cannot be opened: ") + sqlite3_errstr(code));
        return std::nullopt;
    }
    sqlite3_extended_result_codes(db.get(), 1);
    // Only a connection that follows the WAL protocol takes locks and may meet a busy one.
    if (StoreResult<> waiting = db.wait_when_busy(); !waiting) {
        findings.error("store_unopenable", check, files.db, "cannot be opened: " + waiting.error().describe());
        return std::nullopt;
    }
    const StoreResult<std::vector<std::string>> problems = integrity_problems(db.get(), integrity);
    if (!problems) {
        if (is_not_a_database(problems.error()))
            findings.error(broken_code(check, "not_a_database"), check, files.db, "not a SQLite database: the library's every use of it fails");
        else if (problems.error().sqlite_primary == SQLITE_CORRUPT)
            findings.error(broken_code(check, "corrupt"), check, files.db,
                           "cannot be read: " + problems.error().describe());
        else findings.error("store_unreadable", check, files.db, "cannot be read: " + problems.error().describe());
        return std::nullopt;
    }
    if (!problems.value().empty()) {
        std::string message = "fails PRAGMA quick_check: " + problems.value().front();
        if (problems.value().size() > 1) message += " (and " + std::to_string(problems.value().size() - 1) + " more)";
        findings.error(broken_code(check, "corrupt"), check, files.db, message);
        return std::nullopt;
    }
    return db;
}

}  // namespace qor::cli
