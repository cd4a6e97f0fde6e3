#include "common/spool_internal.h"

#include <string>
#include <system_error>

#include <qor/fatal_error.h>
#include <qor/perch_path.h>

#include "common/owlery_places.h"

#include "platform/platform.h"

namespace qor {

namespace {

// Kept byte for byte: SQLite stores this text in the database's schema.
constexpr std::string_view CREATE_MESSAGES_TABLE =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

// Bring older spools up to the current table; on a current one each fails as a duplicate
// column, which is expected.
constexpr std::string_view MIGRATIONS[] = {
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0",
};

constexpr std::string_view INSERT_MESSAGE =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";

enum class MarkerWrite { Written, LeftAlone, Failed };

// The marker is a hint for the agent; the message is already stored, so no outcome here is an
// error of the enqueue. Whatever else holds the marker's name (a link, a FIFO, a directory, a
// second name of another file) is left alone: the write never follows a link, never blocks
// and truncates only a regular file that has no other name.
MarkerWrite write_marker(const std::filesystem::path& perch_dir) noexcept {
    try {
        // The perch is nearly always there (its spool was just written); it is made again only
        // when the write finds it gone.
        auto written = platform::write_empty_file(marker_file_in(perch_dir));
        if (!written && !platform::path_exists(perch_dir)) {
            ignore_result(platform::create_directories(perch_dir), "a perch still missing fails the write below");
            written = platform::write_empty_file(marker_file_in(perch_dir));
        }
        if (!written) return MarkerWrite::Failed;
        return written.value() == platform::EmptyFileWrite::Written ? MarkerWrite::Written : MarkerWrite::LeftAlone;
    } catch (...) {
        // Only building the path can throw (out of memory).
        return MarkerWrite::Failed;
    }
}

// The row's id, read on the connection that inserted it.
StoreResult<std::int64_t> insert_message(sqlite3* db, std::string_view sender_id, std::string_view body,
                                         std::int64_t now, std::int64_t ttl_seconds) {
    StoreResult<SqliteStatement> insert = SqliteStatement::prepare(db, INSERT_MESSAGE);
    if (!insert) return failure_of(std::move(insert));
    SqliteStatement& statement = insert.value();
    if (auto bound = statement.bind_text(1, sender_id); !bound) return failure_of(std::move(bound));
    if (auto bound = statement.bind_text(2, body); !bound) return failure_of(std::move(bound));
    if (auto bound = statement.bind_int64(3, now); !bound) return failure_of(std::move(bound));
    if (auto bound = statement.bind_int64(4, ttl_seconds); !bound) return failure_of(std::move(bound));
    StoreResult<Step> stepped = statement.step();
    if (!stepped) return failure_of(std::move(stepped));
    return last_insert_rowid(db);
}

}  // namespace

StoreResult<> spool_enqueue(std::string_view owl_id, std::string_view sender_id, std::string_view body) {
    const Home home = Home::resolve();
    // A refused id touches nothing on disk, not even the home.
    Result<Perch, StoreError> perch = perch_or_refusal(home, owl_id);
    if (!perch) return failure_of(std::move(perch));
    StoreResult<std::int64_t> queued = spool_enqueue_in(home, perch.value(), sender_id, body);
    if (!queued) return failure_of(std::move(queued));
    return {};
}

StoreResult<std::int64_t> spool_enqueue_with_ttl(std::string_view owl_id, std::string_view sender_id,
                                                 std::string_view body, std::chrono::seconds ttl) {
    const Home home = Home::resolve();
    Result<Perch, StoreError> perch = perch_or_refusal(home, owl_id);
    if (!perch) return failure_of(std::move(perch));
    return spool_enqueue_in(home, perch.value(), sender_id, body, ttl.count());
}

StoreResult<std::int64_t> spool_enqueue_in(const Home& home, const Perch& perch, std::string_view sender_id,
                                           std::string_view body, std::int64_t ttl_seconds) {
    home.create_owlery();
    return spool_insert_at(perch.dir(), sender_id, body, ttl_seconds);
}

StoreResult<> spool_enqueue_at(const std::filesystem::path& perch_dir, std::string_view sender_id,
                               std::string_view body) {
    StoreResult<std::int64_t> inserted = spool_insert_at(perch_dir, sender_id, body);
    if (!inserted) return failure_of(std::move(inserted));
    return {};
}

StoreResult<std::int64_t> spool_insert_at(const std::filesystem::path& perch_dir, std::string_view sender_id,
                                          std::string_view body, std::int64_t ttl_seconds) {
    StoreResult<SqliteConnection> db = open_spool(perch_dir);
    if (!db) return failure_of(std::move(db));
    const std::int64_t now = spool_now_secs();
    StoreResult<std::int64_t> inserted = insert_message(db.value().get(), sender_id, body, now, ttl_seconds);
    if (!inserted) return inserted;
    // Only now, with the row committed, may an agent that sees the marker look for it.
    const MarkerWrite marked = write_marker(perch_dir);
    db.value().reset();
    // The connection held the database, its log and its shared memory open, which may have
    // been the last free descriptors; without it the marker may now go in, so that descriptor
    // pressure alone does not hide a stored message from an agent that polls the marker.
    // The second try's outcome is not looked at either: the marker is only a hint.
    if (marked == MarkerWrite::Failed) write_marker(perch_dir);
    return inserted;
}

StoreResult<std::int64_t> spool_insert_on(sqlite3* db, const std::filesystem::path& perch_dir,
                                          std::string_view sender_id, std::string_view body) {
    StoreResult<std::int64_t> inserted = insert_message(db, sender_id, body, spool_now_secs(), 0);
    if (!inserted) return inserted;
    // A marker already there stays true for this row: it is removed only inside a transaction
    // that finds no row waiting, which, coming after this commit, sees this one. One look at
    // the name then costs less than the write, and wakes no watcher of the marker for nothing.
    if (!platform::name_exists(marker_file_in(perch_dir))) write_marker(perch_dir);
    return inserted;
}

StoreResult<SqliteConnection> open_spool(const std::filesystem::path& perch_dir) {
    // Before the perch is made: a run that cannot use its SQLite, or a path it cannot take,
    // leaves no trace.
    StoreResult<SqliteFile> database = SqliteFile::of(spool_file_in(perch_dir));
    if (!database) return failure_of(std::move(database));
    if (!platform::path_exists(perch_dir)) {
        if (auto created = platform::create_directories(perch_dir); !created) {
            // Checked above: the path is valid UTF-8.
            const std::u8string perch_text = perch_dir.u8string();
            return Failure{StoreError::io("cannot create perch directory " +
                                              std::string(perch_text.begin(), perch_text.end()),
                                          created.error())};
        }
    }
    StoreResult<SqliteConnection> db = open_store_database(database.value(), CREATE_MESSAGES_TABLE);
    if (!db) return db;
    for (const std::string_view migration : MIGRATIONS)
        ignore_result(sqlite_exec(db.value().get(), migration),
                      "failure is the normal answer for a spool that has the column already");
    return db;
}

std::int64_t secs_since_epoch(std::chrono::system_clock::time_point now) {
    const auto since_epoch = now.time_since_epoch();
    if (since_epoch < std::chrono::system_clock::duration::zero()) {
        // Rounded up to whole seconds; floor() cannot overflow where negating the ticks could.
        const std::int64_t before = -std::chrono::floor<std::chrono::seconds>(since_epoch).count();
        throw FatalError("System clock before UNIX epoch",
                         "the clock reads " + std::to_string(before) + " s before 1970-01-01T00:00:00Z");
    }
    return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

std::int64_t spool_now_secs() { return secs_since_epoch(std::chrono::system_clock::now()); }

// The marker is a hint: whatever the write did, the caller goes on.
void mark_has_messages(const std::filesystem::path& perch_dir) noexcept { write_marker(perch_dir); }

}  // namespace qor
