/*
 * Turns spool rows, taken messages and perch counts into text for people and JSON for programs.
 * The listing goes row by row: SpoolListPrinter gets one add per row and then finish, while
 * append_listed_message adds one array element to a buffer and falls back on listed_message_json
 * for unusual rows. Listed rows hold values as stored, so each is checked against its column's
 * type first; taken messages have plain typed fields and skip that check. The tables of taken
 * messages and of counts are collected whole before they are written, because their column widths
 * depend on every row.
 */
#include "output/spool_output.h"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include <qor/sync_prompt.h>

#include "base/time_text.h"
#include "output/json_stream.h"
#include "output/json_text.h"
#include "output/listing_text.h"
#include "output/stored_literal.h"
#include "output/text_table.h"
#include "stores/store_reading.h"

namespace qor::cli {
namespace {

// Whether a value has the type of its column, the one type its JSON member takes.
bool of_column_type(const SqliteValue& value, SqliteType column_type) { return value.type == column_type; }

// One cell of the human listing (made printable and cut by FixedColumns): the stored text
// itself, or a text made in cell.
std::string_view listed_cell(const SpoolColumn& column, SqliteType column_type, std::string& cell,
                             StoredTimeAppender* times = nullptr) {
    // A column the spool lacks has no value at all and shows a dash. A stored NULL is a value of
    // type Null, so it fails the type test below and comes out of sql_literal as NULL.
    if (!column) return "-";
    if (!of_column_type(*column, column_type)) {
        cell = sql_literal(*column);
        return cell;
    }
    // The view points into the message's own bytes, without a copy, and on the other paths into
    // cell, so both have to outlive its use.
    if (column_type == SqliteType::Text) return column->bytes;
    // The appenders add to what is already there, so the text of the previous row has to go first.
    cell.clear();
    if (times != nullptr) times->append(cell, column->integer);
    else append_integer(cell, column->integer);
    return cell;
}

// The order is that of the cells array in SpoolListPrinter::add, which is matched to these columns
// by position alone; a column added here needs a cell there and a buffer in cells_.
std::vector<FixedColumn> listing_columns() {
    // ID fits ids below a thousand million, CREATED an RFC 3339 time; a longer cell is cut
    // with "…".
    return {{"ID", 9, Align::Right},
            {"FROM", 20},
            {"CREATED", 20},
            {"TTL", 8, Align::Right},
            {"DELIVERED", 9, Align::Right},
            {"DEFERRED", 8, Align::Right},
            {"BODY", BODY_PREVIEW_CHARS}};
}

std::string printable_path(const std::filesystem::path& path) { return printable(path_text(path)); }

std::string optional_number(const std::optional<std::int64_t>& number) {
    return number ? std::to_string(*number) : "-";
}

// Tests presence, not truth: a marker of false stays false and a count of 0 stays 0; only an empty
// optional becomes null.
template <class T>
Json or_null(const std::optional<T>& value) {
    if (!value) return nullptr;
    return *value;
}

}  // namespace

SpoolListPrinter::SpoolListPrinter(std::ostream& out, std::filesystem::path perch)
    : out_(out), perch_(std::move(perch)), columns_(out, listing_columns()) {}

void SpoolListPrinter::add(const SpoolMessage& message) {
    std::string& text = out_.text();
    if (!any_) {
        text += "perch ";
        text += printable_path(perch_);
        text += '\n';
        columns_.append_header(text);
    }
    any_ = true;
    // Each cell has a buffer of its own because all seven views must be valid together in
    // append_row; with a shared buffer a later number would overwrite an earlier one.
    const std::string_view cells[] = {
        listed_cell(message.id, SqliteType::Integer, cells_[0]),
        listed_cell(message.from_id, SqliteType::Text, cells_[1]),
        listed_cell(message.created_at, SqliteType::Integer, cells_[2], &times_),
        listed_cell(message.ttl_seconds, SqliteType::Integer, cells_[3]),
        listed_cell(message.delivered, SqliteType::Integer, cells_[4]),
        listed_cell(message.deferred, SqliteType::Integer, cells_[5]),
        listed_cell(message.body, SqliteType::Text, cells_[6]),
    };
    columns_.append_row(text, cells);
    // Comes once the whole row is in the buffer, so that a chunk never ends inside a row; the
    // first row takes the heading along with it.
    out_.row_done();
}

void SpoolListPrinter::finish() {
    if (!any_) {
        out_.text() += "perch ";
        out_.text() += printable_path(perch_);
        out_.text() += "\nno messages\n";
    }
    // Needed after rows as well, since those added after the last full chunk may still be in the
    // buffer.
    out_.write_all();
}

Json listed_message_json(const SpoolMessage& message) {
    Json row = Json::object();
    // Stays null unless a mismatch below writes to it; the first raw[name] turns it into an
    // object.
    Json raw = nullptr;
    const auto member = [&](const char* name, const SpoolColumn& column, SqliteType column_type) {
        // NULL is tested ahead of the type; otherwise it would count as a mismatch and appear in
        // raw as well.
        if (!column || column->type == SqliteType::Null) {
            row[name] = nullptr;
        } else if (!of_column_type(*column, column_type)) {
            row[name] = nullptr;
            raw[name] = sql_literal(*column);
        } else if (column_type == SqliteType::Text) {
            put_text(row, name, column->bytes);
        } else {
            row[name] = column->integer;
        }
    };
    member("id", message.id, SqliteType::Integer);
    member("from_id", message.from_id, SqliteType::Text);
    member("body", message.body, SqliteType::Text);
    member("created_at", message.created_at, SqliteType::Integer);
    member("ttl_seconds", message.ttl_seconds, SqliteType::Integer);
    member("delivered", message.delivered, SqliteType::Integer);
    member("deferred", message.deferred, SqliteType::Integer);
    row["raw"] = std::move(raw);
    return row;
}

// Works in two passes. The first only checks, so when a value needs "raw" or a "_base64" twin the
// row can be handed to listed_message_json with nothing of it in out yet. The member order and
// indentation are written out by hand here and have to stay the same as that slower path gives, or
// rows of one listing would differ in layout.
void append_listed_message(std::string& out, const SpoolMessage& message) {
    // Each member with the text that goes before its value, so that a row is a few appends.
    struct Member {
        std::string_view before;
        const SpoolColumn& column;
        SqliteType type;
    };
    const Member members[] = {
        {"  {\n    \"id\": ", message.id, SqliteType::Integer},
        {",\n    \"from_id\": ", message.from_id, SqliteType::Text},
        {",\n    \"body\": ", message.body, SqliteType::Text},
        {",\n    \"created_at\": ", message.created_at, SqliteType::Integer},
        {",\n    \"ttl_seconds\": ", message.ttl_seconds, SqliteType::Integer},
        {",\n    \"delivered\": ", message.delivered, SqliteType::Integer},
        {",\n    \"deferred\": ", message.deferred, SqliteType::Integer},
    };
    for (const Member& member : members) {
        const SpoolColumn& column = member.column;
        if (!column || column->type == SqliteType::Null) continue;
        if (column->type != member.type || (member.type == SqliteType::Text && !is_utf8_text(column->bytes))) {
            append_laid_out_element(out, listed_message_json(message));
            return;
        }
    }
    // The first pass has settled every type, so a value that is not NULL can be read from bytes or
    // integer without another test.
    for (const Member& member : members) {
        out += member.before;
        const SpoolColumn& column = member.column;
        if (!column || column->type == SqliteType::Null) out += "null";
        else if (member.type == SqliteType::Text) append_json_string(out, column->bytes);
        else append_integer(out, column->integer);
    }
    out += ",\n    \"raw\": null\n  }";
}

// Cells go through printable before they enter the table, because the table measures the text it
// is given: a newline in a body must already be the two characters \n when widths are counted.
void write_taken(std::ostream& out, const std::filesystem::path& perch, const std::vector<qor::SpoolMessage>& taken) {
    out << "perch " << printable_path(perch) << '\n';
    if (taken.empty()) {
        out << "no messages waiting\n";
        return;
    }
    TextTable table({{"ID", Align::Right},
                     {"FROM"},
                     {"CREATED"},
                     {"TTL", Align::Right},
                     {"DELIVERED", Align::Right},
                     {"DEFERRED", Align::Right},
                     {"BODY"}});
    for (const qor::SpoolMessage& message : taken)
        table.add_row({std::to_string(message.id), printable(message.from_id), stored_time_text(message.created_at),
                       std::to_string(message.ttl_seconds), std::to_string(message.delivered),
                       std::to_string(message.deferred), printable(message.body)});
    table.write(out);
}

Json message_json(const qor::SpoolMessage& message) {
    Json row = Json::object();
    row["id"] = message.id;
    put_text(row, "from_id", message.from_id);
    put_text(row, "body", message.body);
    row["created_at"] = message.created_at;
    row["ttl_seconds"] = message.ttl_seconds;
    row["delivered"] = message.delivered;
    row["deferred"] = message.deferred;
    return row;
}

Json taken_json(const std::vector<qor::SpoolMessage>& taken) {
    Json json = Json::array();
    for (const qor::SpoolMessage& message : taken) json.push_back(message_json(message));
    return json;
}

void write_counts(std::ostream& out, const std::filesystem::path& owlery, const std::vector<PerchCount>& counts) {
    out << "owlery " << printable_path(owlery) << '\n';
    if (counts.empty()) {
        out << "no spools\n";
        return;
    }
    TextTable table({{"OWL"}, {"PERCH"}, {"MESSAGES", Align::Right}, {"UNDELIVERED", Align::Right}, {"MARKER"}});
    for (const PerchCount& count : counts) {
        // Three states: no value when the marker is unknown, otherwise yes or no by the value
        // inside the optional.
        const std::string marker = !count.marker ? "-" : *count.marker ? "yes" : "no";
        // Computed from the path texts alone, without touching the disk: perch /a/owls/bob under
        // owlery /a/owls shows as bob. The JSON form gives the perch's path as it stands instead.
        table.add_row({printable(count.owl), printable_path(count.perch.lexically_relative(owlery)),
                       optional_number(count.messages), optional_number(count.undelivered), marker});
    }
    table.write(out);
}

Json counts_json(const std::vector<PerchCount>& counts) {
    Json json = Json::array();
    for (const PerchCount& count : counts) {
        Json row = Json::object();
        put_text(row, "owl", count.owl);
        row["perch"] = path_text(count.perch);
        row["messages"] = or_null(count.messages);
        row["undelivered"] = or_null(count.undelivered);
        row["marker"] = or_null(count.marker);
        row["error"] = or_null(count.error);
        json.push_back(std::move(row));
    }
    return json;
}

}  // namespace qor::cli
