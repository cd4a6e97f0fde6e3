#include "stores/spool_rows.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include <qor/perch_path.h>
#include <qor/spool.h>

#include "base/describe_error.h"
#include "base/printable_text.h"
#include "inspection/home_inspection.h"
#include "platform/platform.h"
#include "stores/path_look.h"
#include "stores/store_reading.h"

namespace qor::cli {
namespace {

// The columns of the spool's messages table, in the order SpoolMessage holds them.
constexpr std::array<std::string_view, 7> MESSAGE_COLUMNS = {"id",          "from_id",   "body",    "created_at",
                                                             "ttl_seconds", "delivered", "deferred"};

// The select of every row, oldest first, naming each column the table has and NULL in the
// place of each it lacks, so that every row comes with all seven in the same places.
std::string select_messages(const std::vector<std::string>& columns) {
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < MESSAGE_COLUMNS.size(); ++i) {
        if (i > 0) sql += ", ";
        sql += has_column(columns, MESSAGE_COLUMNS[i]) ? std::string(MESSAGE_COLUMNS[i]) : "NULL";
    }
    // A table made without id still has SQLite's own row order.
    return sql + " FROM messages ORDER BY " + (has_column(columns, "id") ? "id" : "rowid");
}

// Reads column index of row into value, reusing the buffer value already holds.
void read_column(const SqliteStatement& row, int index, SqliteValue& value) {
    value.type = row.column_type(index);
    value.integer = value.type == SqliteType::Integer ? row.column_int64(index) : 0;
    value.real = value.type == SqliteType::Float ? row.column_double(index) : 0;
    // SQLite hands out a blob's bytes unchanged through its text accessor.
    if (value.type == SqliteType::Text || value.type == SqliteType::Blob) value.bytes.assign(row.column_text(index));
    else value.bytes.clear();
}

StoreResult<SpoolFound> visit_rows(const OpenTable& spool, const SpoolVisitor& visit) {
    StoreResult<SqliteStatement> query = SqliteStatement::prepare(spool.db.get(), select_messages(spool.columns));
    if (!query) return failure_of(std::move(query));
    // One message for every row, each column's value read over the last one's, so that a
    // listing of a million rows makes no string for each.
    SpoolMessage message;
    SpoolColumn* const columns[] = {&message.id,          &message.from_id,   &message.body,    &message.created_at,
                                    &message.ttl_seconds, &message.delivered, &message.deferred};
    static_assert(std::size(columns) == MESSAGE_COLUMNS.size());
    for (std::size_t i = 0; i < MESSAGE_COLUMNS.size(); ++i)
        if (has_column(spool.columns, MESSAGE_COLUMNS[i])) columns[i]->emplace();
    StoreResult<> read = for_each_row(query.value(), [&](const SqliteStatement& row) {
        for (std::size_t i = 0; i < MESSAGE_COLUMNS.size(); ++i)
            if (*columns[i]) read_column(row, static_cast<int>(i), **columns[i]);
        visit(message);
    });
    if (!read) return failure_of(std::move(read));
    return SpoolFound::Rows;
}

using Listing = Result<std::vector<std::filesystem::path>, std::error_code>;

const std::filesystem::path* entry_named(const Listing& listing, std::string_view name) {
    for (const std::filesystem::path& entry : listing.value())
        if (entry.filename() == name) return &entry;
    return nullptr;
}

std::string list_failure(const std::filesystem::path& dir, const std::error_code& error) {
    return "cannot list " + printable_text(path_text(dir)) + ": " + describe_error(error);
}

PerchCount failed_entry(std::string owl, const std::filesystem::path& perch, std::string error) {
    PerchCount count;
    count.owl = std::move(owl);
    count.perch = perch;
    count.error = std::move(error);
    return count;
}

// Counts the rows of perch's spool.db; no messages when it has no messages table.
StoreResult<PerchCount> count_rows(const std::filesystem::path& perch, PerchCount count) {
    StoreResult<std::optional<OpenTable>> spool = open_existing_table(perch / SPOOL_FILE_NAME, "messages");
    if (!spool) return failure_of(std::move(spool));
    count.messages = 0;
    count.undelivered = 0;
    if (!spool.value()) return count;
    // A spool from before the delivered column has delivered nothing: its migration gives 0.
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

// Whether entry is a directory, following links. One whose kind cannot be read (a loop of
// links) may hide a perch, so it is an entry of owl's with its error; one that leads nowhere is
// nothing.
bool is_directory_entry(const std::filesystem::path& entry, const std::string& owl, std::vector<PerchCount>& counts) {
    const Result<std::filesystem::file_type, std::error_code> type = path_type(entry);
    if (!type) {
        counts.push_back(failed_entry(owl, entry, read_failure(entry, io_failure({}, type.error()))));
        return false;
    }
    return type.value() == std::filesystem::file_type::directory;
}

// The entries of one perch: its spool's count when it has a spool.db, then (for a flat perch)
// those of the perches in its "nested" directory.
void count_perch(const std::filesystem::path& perch, bool flat, std::vector<PerchCount>& counts) {
    const std::string owl = path_text(perch.filename());
    // A home may be shared with the other platform's build (WSL beside Windows, Wine), which
    // takes ids that this one refuses (CON, "dot." on Windows). Its perch is an entry with
    // the reason, never a count passed over in silence, and nothing under it is opened here,
    // where such a name means a device or another file.
    if (platform::is_reserved_path_component(owl)) {
        counts.push_back(failed_entry(owl, perch,
                                      "the id \"" + printable_text(owl) +
                                          "\" is a name this platform refuses (its perch was made by another "
                                          "build sharing this home): its spool is not read here"));
        return;
    }
    const Listing listing = list_directory(perch);
    if (!listing) {
        counts.push_back(failed_entry(owl, perch, list_failure(perch, listing.error())));
        return;
    }
    if (entry_named(listing, SPOOL_FILE_NAME) != nullptr) {
        PerchCount count;
        count.owl = owl;
        count.perch = perch;
        count.marker = entry_named(listing, HAS_MESSAGES_MARKER) != nullptr;
        StoreResult<PerchCount> counted = count_rows(perch, count);
        if (counted) {
            counts.push_back(std::move(counted).value());
        } else {
            count.error = read_failure(perch / SPOOL_FILE_NAME, counted.error());
            counts.push_back(std::move(count));
        }
    }
    // Nested perches hang one level deep under their parent's id, whatever the parent is.
    const std::filesystem::path* nested = entry_named(listing, NESTED_DIR_NAME);
    if (!flat || nested == nullptr || !is_directory_entry(*nested, owl, counts)) return;
    const Listing children = list_directory(*nested);
    if (!children) {
        counts.push_back(failed_entry(owl, *nested, list_failure(*nested, children.error())));
        return;
    }
    for (const std::filesystem::path& child : children.value())
        if (is_directory_entry(child, path_text(child.filename()), counts)) count_perch(child, false, counts);
}

}  // namespace

StoreResult<SpoolFound> visit_spool(const std::filesystem::path& perch, const SpoolVisitor& visit) {
    const std::filesystem::path file = perch / SPOOL_FILE_NAME;
    // Only a spool.db that is not there is no spool; one that cannot be looked at is a failure.
    const Result<std::filesystem::file_type, std::error_code> type = path_type(file);
    if (!type) return Failure{io_failure(path_text(file), type.error())};
    if (type.value() == std::filesystem::file_type::not_found) return SpoolFound::NoSpoolFile;
    StoreResult<std::optional<OpenTable>> spool = open_existing_table(file, "messages");
    if (!spool) return failure_of(std::move(spool));
    if (!spool.value()) return SpoolFound::NoMessagesTable;
    return visit_rows(*spool.value(), visit);
}

std::string read_failure(const std::filesystem::path& file, const StoreError& error) {
    const std::string why = error.kind == StoreError::Kind::Io ? describe_error(error.cause) : error.describe();
    return "cannot read " + printable_text(path_text(file)) + ": " + why;
}

Result<std::vector<PerchCount>, std::string> count_spools(const std::filesystem::path& owlery) {
    const Listing listing = list_directory(owlery);
    if (!listing) return Failure{list_failure(owlery, listing.error())};
    std::vector<PerchCount> counts;
    for (const std::filesystem::path& entry : listing.value())
        if (is_directory_entry(entry, path_text(entry.filename()), counts)) count_perch(entry, true, counts);
    return counts;
}

}  // namespace qor::cli
