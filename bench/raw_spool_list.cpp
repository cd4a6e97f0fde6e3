// The floor of qor spool list: the same output, byte for byte, from the same SELECT, written
// straight against the SQLite C API and stdio. It does what the command must do for the rows
// the benchmark stores: check the table's columns and every value's type, check each text for
// characters a terminal would obey (the human form) or JSON must escape, format the times as
// RFC 3339, align and cut the cells by characters, lay out the JSON array. What it leaves out
// is what such rows never need: texts beyond printable ASCII, values of another type than
// their column's, columns a table lacks. Such a row ends it with status 3, so that a floor that
// printed something else is never measured. A program of its own, so that the benchmark
// measures it as it measures qor: a process started, its first row read from a pipe, its peak
// memory taken from the kernel when it ends.
//
// Usage: qor_raw_spool_list PERCH [--json]
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int COLUMNS = 7;
constexpr int BODY_CHARS = 60;
constexpr int FROM_CHARS = 20;

[[noreturn]] void unsupported(const char* what) {
    std::fprintf(stderr, "qor_raw_spool_list: %s\n", what);
    std::exit(3);
}

// The text of column, which must be printable ASCII (and so, for JSON, valid UTF-8).
const char* ascii_text(sqlite3_stmt* row, int column, int* bytes) {
    if (sqlite3_column_type(row, column) != SQLITE_TEXT) unsupported("a value of another type than its column's");
    const auto* text = sqlite3_column_text(row, column);
    *bytes = sqlite3_column_bytes(row, column);
    for (int i = 0; i < *bytes; ++i)
        if (text[i] < 0x20 || text[i] > 0x7e) unsupported("a text beyond printable ASCII");
    return reinterpret_cast<const char*>(text);
}

long long integer(sqlite3_stmt* row, int column) {
    if (sqlite3_column_type(row, column) != SQLITE_INTEGER) unsupported("a value of another type than its column's");
    return sqlite3_column_int64(row, column);
}

// The line being written: a row is built here and handed to stdio in one fwrite.
struct Line {
    char text[256];
    char* end = text;

    void put(const char* bytes, std::size_t size) {
        std::memcpy(end, bytes, size);
        end += size;
    }
    void blanks(int count) {
        for (; count > 0; --count) *end++ = ' ';
    }
    // value >= 0 in width digits, zero-padded.
    void digits(long long value, int width) {
        for (int i = width - 1; i >= 0; --i, value /= 10) end[i] = static_cast<char>('0' + value % 10);
        end += width;
    }
    // value right-aligned in width characters.
    void number(long long value, int width) {
        char buffer[24];
        char* first = buffer + sizeof buffer;
        unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                                 : static_cast<unsigned long long>(value);
        do {
            *--first = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0) *--first = '-';
        const int size = static_cast<int>(buffer + sizeof buffer - first);
        blanks(width - size);
        put(first, static_cast<std::size_t>(size));
    }
    // A cell of at most chars characters: a longer text keeps chars - 1 and ends in "…".
    void cut(const char* bytes, int size, int chars) {
        if (size <= chars) {
            put(bytes, static_cast<std::size_t>(size));
            return;
        }
        put(bytes, static_cast<std::size_t>(chars - 1));
        put("\xE2\x80\xA6", 3);
    }
    // seconds since 1970 as 2026-01-31T09:15:00Z (the days to a civil date by the proleptic
    // Gregorian calendar), or the number itself outside the years 1970 to 9999; left-aligned
    // in 20 characters.
    void time(long long seconds) {
        if (seconds < 0 || seconds >= 253402300800LL) {
            char* start = end;
            number(seconds, 0);
            blanks(20 - static_cast<int>(end - start));
            return;
        }
        const long long z = seconds / 86400 + 719468;
        const long long in_day = seconds % 86400;
        const long long era = z / 146097;
        const long long day_of_era = z - era * 146097;
        const long long year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
        const long long day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
        const long long shifted_month = (5 * day_of_year + 2) / 153;
        const long long month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
        digits(year_of_era + era * 400 + (month <= 2 ? 1 : 0), 4);
        *end++ = '-';
        digits(month, 2);
        *end++ = '-';
        digits(day_of_year - (153 * shifted_month + 2) / 5 + 1, 2);
        *end++ = 'T';
        digits(in_day / 3600, 2);
        *end++ = ':';
        digits(in_day / 60 % 60, 2);
        *end++ = ':';
        digits(in_day % 60, 2);
        *end++ = 'Z';
    }
};

void print_row(sqlite3_stmt* row) {
    int from_bytes = 0;
    int body_bytes = 0;
    const char* from = ascii_text(row, 1, &from_bytes);
    const char* body = ascii_text(row, 2, &body_bytes);
    Line line;
    line.number(integer(row, 0), 9);
    line.blanks(2);
    line.cut(from, from_bytes, FROM_CHARS);
    line.blanks((from_bytes < FROM_CHARS ? FROM_CHARS - from_bytes : 0) + 2);
    line.time(integer(row, 3));
    line.blanks(2);
    line.number(integer(row, 4), 8);
    line.blanks(2);
    line.number(integer(row, 5), 9);
    line.blanks(2);
    line.number(integer(row, 6), 8);
    // No trailing blanks, as qor ends its lines: a cut body ends in "…", a whole one loses its
    // trailing blanks, and an empty one (or one of blanks) ends the line at DEFERRED.
    int shown = body_bytes;
    while (shown > 0 && shown <= BODY_CHARS && body[shown - 1] == ' ') --shown;
    if (shown > 0) {
        line.blanks(2);
        line.cut(body, shown, BODY_CHARS);
    }
    *line.end++ = '\n';
    std::fwrite(line.text, 1, static_cast<std::size_t>(line.end - line.text), stdout);
}

// text as a JSON string: the quote and the backslash escaped (ascii_text refused the controls).
void append_json_text(std::string& out, const char* text, int bytes) {
    out += '"';
    int run = 0;
    for (int i = 0; i < bytes; ++i) {
        if (text[i] != '"' && text[i] != '\\') continue;
        out.append(text + run, static_cast<std::size_t>(i - run));
        out += '\\';
        run = i;
    }
    out.append(text + run, static_cast<std::size_t>(bytes - run));
    out += '"';
}

void append_json_integer(std::string& out, const char* member, long long value) {
    Line line;
    line.number(value, 0);
    out += member;
    out.append(line.text, static_cast<std::size_t>(line.end - line.text));
}

// An element, built in element (kept from row to row) and handed to stdio in one fwrite.
void print_json_row(sqlite3_stmt* row, bool first, std::string& element) {
    int from_bytes = 0;
    int body_bytes = 0;
    const char* from = ascii_text(row, 1, &from_bytes);
    const char* body = ascii_text(row, 2, &body_bytes);
    element.assign(first ? "[\n" : ",\n");
    append_json_integer(element, "  {\n    \"id\": ", integer(row, 0));
    element += ",\n    \"from_id\": ";
    append_json_text(element, from, from_bytes);
    element += ",\n    \"body\": ";
    append_json_text(element, body, body_bytes);
    append_json_integer(element, ",\n    \"created_at\": ", integer(row, 3));
    append_json_integer(element, ",\n    \"ttl_seconds\": ", integer(row, 4));
    append_json_integer(element, ",\n    \"delivered\": ", integer(row, 5));
    append_json_integer(element, ",\n    \"deferred\": ", integer(row, 6));
    element += ",\n    \"raw\": null\n  }";
    std::fwrite(element.data(), 1, element.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const bool json = argc == 3 && std::strcmp(argv[2], "--json") == 0;
    if (argc != 2 && !json) {
        std::fprintf(stderr, "usage: qor_raw_spool_list PERCH [--json]\n");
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
    // The column check qor makes before it reads.
    sqlite3_stmt* columns = nullptr;
    int found = 0;
    if (sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info('messages')", -1, &columns, nullptr) == SQLITE_OK)
        while (sqlite3_step(columns) == SQLITE_ROW) ++found;
    sqlite3_finalize(columns);
    if (found != COLUMNS) unsupported("a messages table without its seven columns");

    sqlite3_stmt* rows = nullptr;
    int rc = sqlite3_prepare_v2(db,
                                "SELECT id, from_id, body, created_at, ttl_seconds, delivered, deferred FROM messages "
                                "ORDER BY id",
                                -1, &rows, nullptr);
    bool any = false;
    std::string element;
    // Written as qor writes: 64 KiB at a time, the first row at once.
    static char buffer[64 * 1024];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    if (rc == SQLITE_OK) {
        while ((rc = sqlite3_step(rows)) == SQLITE_ROW) {
            if (json) {
                print_json_row(rows, !any, element);
            } else {
                if (!any)
                    std::printf("perch %s\n%9s  %-20s  %-20s  %8s  %9s  %8s  %s\n", argv[1], "ID", "FROM", "CREATED",
                                "TTL", "DELIVERED", "DEFERRED", "BODY");
                print_row(rows);
            }
            if (!any) std::fflush(stdout);
            any = true;
        }
    }
    const bool done = rc == SQLITE_DONE;
    if (done && json) std::fputs(any ? "\n]\n" : "[]\n", stdout);
    if (done && !json && !any) std::printf("perch %s\nno messages\n", argv[1]);
    if (!done) std::fprintf(stderr, "qor_raw_spool_list: %s\n", sqlite3_errmsg(db));
    sqlite3_finalize(rows);
    sqlite3_close(db);
    return done && std::fflush(stdout) == 0 ? 0 : 1;
}
