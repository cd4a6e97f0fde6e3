// The floor of qor spool list: the same SELECT of every row, oldest first, written straight
// against the SQLite C API, each row printed with stdio as it is stepped to. A program of its
// own, so that the benchmark measures it as it measures qor: a process started, its first
// row read from a pipe, its peak memory taken from the kernel when it ends.
//
// Usage: qor_raw_spool_list PERCH      (prints "perch PERCH", a header line, then one line a row)
#include <sqlite3.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qor_raw_spool_list PERCH\n");
        return 2;
    }
    const std::string file = std::string(argv[1]) + "/spool.db";
    sqlite3* db = nullptr;
    // As the command line opens an existing store: read-write, never created.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "qor_raw_spool_list: %s\n", sqlite3_errmsg(db));
        sqlite3_close(db);
        return 1;
    }
    sqlite3_stmt* rows = nullptr;
    int rc = sqlite3_prepare_v2(db,
                                "SELECT id, from_id, body, created_at, ttl_seconds, delivered, deferred FROM messages "
                                "ORDER BY id",
                                -1, &rows, nullptr);
    if (rc == SQLITE_OK) {
        std::printf("perch %s\nID  FROM  CREATED  TTL  DELIVERED  DEFERRED  BODY\n", argv[1]);
        while ((rc = sqlite3_step(rows)) == SQLITE_ROW) {
            std::printf("%lld  %s  %lld  %lld  %lld  %lld  %.60s\n", sqlite3_column_int64(rows, 0),
                        reinterpret_cast<const char*>(sqlite3_column_text(rows, 1)), sqlite3_column_int64(rows, 3),
                        sqlite3_column_int64(rows, 4), sqlite3_column_int64(rows, 5), sqlite3_column_int64(rows, 6),
                        reinterpret_cast<const char*>(sqlite3_column_text(rows, 2)));
        }
    }
    const bool done = rc == SQLITE_DONE;
    if (!done) std::fprintf(stderr, "qor_raw_spool_list: %s\n", sqlite3_errmsg(db));
    sqlite3_finalize(rows);
    sqlite3_close(db);
    return done && std::fflush(stdout) == 0 ? 0 : 1;
}
