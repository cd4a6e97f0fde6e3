// The floor of qor doctor on the perches of a home: for each perch under the owlery (flat ones
// and nested ones), a stat of its spool, the files beside it and its marker, the spool opened
// read-only and immutable, PRAGMA quick_check (left out with --quick) and the count of the
// messages that wait, one printf line each. What it leaves out is what qor adds on top: the
// registry, the settings, the permission and ownership checks, the schema's columns and the
// findings' texts.
//
//   qor_raw_doctor OWLERY [--quick]
//
// Exits with 0, or 1 with SQLite's message on standard error.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

constexpr const char* COUNT_WAITING =
    "SELECT count(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds > ?1)";

int fail(sqlite3* db, const std::string& what) {
    std::fprintf(stderr, "qor_raw_doctor: %s: %s\n", what.c_str(), db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return 1;
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

int check_perch(const fs::path& perch, bool quick) {
    const std::string spool = (perch / "spool.db").string();
    if (!exists(spool)) return 0;
    const bool side_files = exists(spool + "-wal") || exists(spool + "-shm") || exists(spool + "-journal");
    const bool marker = exists((perch / ".has-messages").string());
    const std::string uri = "file:" + spool + "?mode=ro&immutable=1";
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK)
        return fail(db, "open " + spool);
    if (!quick) {
        sqlite3_stmt* check = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &check, nullptr) != SQLITE_OK) return fail(db, "check");
        while (sqlite3_step(check) == SQLITE_ROW) {
            const unsigned char* line = sqlite3_column_text(check, 0);
            if (line == nullptr || std::strcmp(reinterpret_cast<const char*>(line), "ok") != 0)
                std::printf("%s: fails quick_check\n", spool.c_str());
        }
        sqlite3_finalize(check);
    }
    sqlite3_stmt* count = nullptr;
    if (sqlite3_prepare_v2(db, COUNT_WAITING, -1, &count, nullptr) != SQLITE_OK) return fail(db, "count");
    sqlite3_bind_int64(count, 1, static_cast<sqlite3_int64>(std::time(nullptr)));
    const sqlite3_int64 waiting = sqlite3_step(count) == SQLITE_ROW ? sqlite3_column_int64(count, 0) : 0;
    sqlite3_finalize(count);
    sqlite3_close(db);
    std::printf("%s: %lld waiting, marker %s%s\n", perch.c_str(), static_cast<long long>(waiting),
                marker ? "there" : "missing", side_files ? ", files beside it" : "");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: qor_raw_doctor OWLERY [--quick]\n");
        return 2;
    }
    const bool quick = argc > 2 && std::strcmp(argv[2], "--quick") == 0;
    std::error_code error;
    for (const fs::directory_entry& perch : fs::directory_iterator(argv[1], error)) {
        if (!perch.is_directory(error)) continue;
        if (check_perch(perch.path(), quick) != 0) return 1;
        for (const fs::directory_entry& nested : fs::directory_iterator(perch.path() / "nested", error))
            if (nested.is_directory(error) && check_perch(nested.path(), quick) != 0) return 1;
    }
    return 0;
}
