#include "spool_rows.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include <qor/perch_path.h>
#include <qor/spool.h>

#include "platform/platform.h"
#include "sqlite/sqlite.h"
#include "store_reading.h"

namespace qor::cli {
namespace {

// The expression that reads a column the spool's migration adds: the column itself, or 0,
// the value the migration would give, when an older spool lacks it.
std::string column_or_zero(const std::vector<std::string>& columns, std::string_view column) {
    if (has_column(columns, column)) return std::string(column);
    return "0 AS " + std::string(column);
}

// The spool of perch with its messages table; nothing when there is no spool.db or no such
// table.
StoreResult<std::optional<OpenTable>> open_existing_spool(const std::filesystem::path& perch) {
    return open_existing_table(perch / SPOOL_FILE_NAME, "messages");
}

StoreResult<std::vector<SpoolMessage>> read_messages(const OpenTable& spool) {
    const std::string sql = "SELECT id, from_id, body, created_at, ttl_seconds, " +
                            column_or_zero(spool.columns, "delivered") + ", " +
                            column_or_zero(spool.columns, "deferred") + " FROM messages ORDER BY id";
    StoreResult<SqliteStatement> query = SqliteStatement::prepare(spool.db.get(), sql);
    if (!query) return failure_of(std::move(query));
    std::vector<SpoolMessage> messages;
    for (;;) {
        StoreResult<Step> row = query.value().step();
        if (!row) return failure_of(std::move(row));
        if (row.value() == Step::Done) return messages;
        const SqliteStatement& statement = query.value();
        messages.push_back({read_column(statement, 0), read_column(statement, 1), read_column(statement, 2),
                            read_column(statement, 3), read_column(statement, 4), read_column(statement, 5),
                            read_column(statement, 6)});
    }
}

// Counts the rows of the spool in perch; a PerchCount with no messages when there is no
// messages table.
StoreResult<PerchCount> count_perch(const std::filesystem::path& perch, std::string owl) {
    PerchCount count;
    count.owl = std::move(owl);
    count.perch = perch;
    count.marker = platform::path_exists(perch / HAS_MESSAGES_MARKER);
    StoreResult<std::optional<OpenTable>> spool = open_existing_spool(perch);
    if (!spool) return failure_of(std::move(spool));
    if (!spool.value()) return count;
    const std::string undelivered = has_column(spool.value()->columns, "delivered") ? "coalesce(sum(delivered = 0), 0)"
                                                                                    : "count(*)";
    StoreResult<SqliteStatement> query = SqliteStatement::prepare(spool.value()->db.get(),
                                                                  "SELECT count(*), " + undelivered + " FROM messages");
    if (!query) return failure_of(std::move(query));
    StoreResult<Step> row = query.value().step();
    if (!row) return failure_of(std::move(row));
    count.messages = query.value().column_int64(0);
    count.undelivered = query.value().column_int64(1);
    return count;
}

// The subdirectories of dir in name order; none when dir is missing or not a directory. A
// directory that cannot be listed is a failure in counts, so no perch goes missing unsaid.
std::vector<std::filesystem::path> subdirectories(const std::filesystem::path& dir, SpoolCounts& counts) {
    std::vector<std::filesystem::path> found;
    std::error_code error;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        std::error_code kind_error;
        if (it->is_directory(kind_error)) found.push_back(it->path());
    }
    if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
        StoreError failure;
        failure.kind = StoreError::Kind::Io;
        failure.message = "cannot list " + path_text(dir);
        failure.cause = error;
        counts.failures.emplace_back(dir, std::move(failure));
    }
    std::sort(found.begin(), found.end());
    return found;
}

void count_if_spool(const std::filesystem::path& perch, SpoolCounts& counts) {
    if (!platform::path_exists(perch / SPOOL_FILE_NAME)) return;
    StoreResult<PerchCount> count = count_perch(perch, path_text(perch.filename()));
    if (count) counts.perches.push_back(std::move(count).value());
    else counts.failures.emplace_back(perch, std::move(count).error());
}

}  // namespace

std::filesystem::path perch_under(const std::filesystem::path& owlery, std::string_view owl_id) {
    return owlery / perch_relative_path(owl_id).value();
}

StoreResult<SpoolListing> list_spool(const std::filesystem::path& perch) {
    SpoolListing listing;
    listing.perch = perch;
    StoreResult<std::optional<OpenTable>> spool = open_existing_spool(perch);
    if (!spool) return failure_of(std::move(spool));
    if (!spool.value()) return listing;
    StoreResult<std::vector<SpoolMessage>> messages = read_messages(*spool.value());
    if (!messages) return failure_of(std::move(messages));
    listing.messages = std::move(messages).value();
    return listing;
}

SpoolCounts count_spools(const std::filesystem::path& owlery) {
    SpoolCounts counts;
    for (const std::filesystem::path& perch : subdirectories(owlery, counts)) {
        count_if_spool(perch, counts);
        // Nested perches hang one level deep under their parent's id, whatever the parent is.
        for (const std::filesystem::path& nested : subdirectories(perch / "nested", counts))
            count_if_spool(nested, counts);
    }
    return counts;
}

}  // namespace qor::cli
