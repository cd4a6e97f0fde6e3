/*
 * Prints agents, messages, spool counts and the home and sync records for people to read. A stored
 * column may hold any SQLite type, so such cells pass through stored_text, which picks a form by
 * type. Rows are gathered in a TextTable and written at the end, so a listing is in memory before
 * its table appears. Listings that can be empty print a short sentence in place of a bare header.
 * write_spool and write_taken share write_messages and differ in the body limit.
 */
#include "human_output.h"

#include <charconv>
#include <chrono>
#include <optional>

#include <qor/sync_prompt.h>

#include "base/time_text.h"
#include "store_reading.h"
#include "text_table.h"

namespace qor::cli {
namespace {

// Shows a column as it was stored, not as its name suggests: a pid kept as text prints as that
// text, and the word NULL stands for a missing value.
std::string stored_text(const StoredValue& value) {
    switch (value.type) {
        case StoredValue::Type::Null: return "NULL";
        case StoredValue::Type::Integer: return std::to_string(value.integer);
        case StoredValue::Type::Real: {
            // to_chars without a precision writes the shortest digits that read back as the same
            // number, so 0.1 stays 0.1. For a double that is at most 24 characters, as in
            // -1.7976931348623157e+308, so the 64 bytes suffice and written.ec is not looked at.
            char buffer[64];
            const auto written = std::to_chars(buffer, buffer + sizeof buffer, value.real);
            return std::string(buffer, written.ptr);
        }
        case StoredValue::Type::Text: return printable(value.bytes);
        case StoredValue::Type::Blob: return blob_literal(value.bytes);
    }
    return {};
}

// Seconds since 1970 as an RFC 3339 time when they are a plain time, else as stored.
std::string created_text(const StoredValue& created_at) {
    // The type is tested first, since the integer member counts only for an Integer value. A text,
    // a NULL or a number that has_time_text turns down falls back to the stored form, so an odd
    // value stays visible.
    if (created_at.type != StoredValue::Type::Integer || !has_time_text(created_at.integer))
        return stored_text(created_at);
    return format_rfc3339(std::chrono::system_clock::time_point(std::chrono::seconds(created_at.integer)));
}

std::string liveness_text(Liveness liveness) {
    switch (liveness) {
        case Liveness::Alive: return "yes";
        case Liveness::Gone: return "no";
        case Liveness::NotAPid: return "not a pid";
    }
    return {};
}

std::string yes_no(bool value) { return value ? "yes" : "no"; }

// Quotes mark a text that is present but empty; a dash, one that is absent.
std::string optional_text(const std::optional<std::string>& text) {
    if (!text) return "-";
    if (text->empty()) return "\"\"";
    return printable(*text);
}

std::string settings_state_text(SettingsFileState state) {
    switch (state) {
        case SettingsFileState::Missing: return "no settings file: the default record";
        case SettingsFileState::Stored: return "stored";
        case SettingsFileState::NoSyncMember: return "no \"sync\" member: the default record";
        case SettingsFileState::SyncNotARecord: return "\"sync\" is not a valid record: the default record";
        case SettingsFileState::NotAJsonObject: return "not a readable JSON object: the default record";
    }
    return {};
}

// The rows of a spool as a table, bodies cut to body_chars characters when given.
void write_messages(std::ostream& out, const std::vector<SpoolMessage>& messages,
                    std::optional<std::size_t> body_chars) {
    TextTable table({{"ID", Align::Right},
                     {"FROM"},
                     {"CREATED"},
                     {"TTL", Align::Right},
                     {"DELIVERED", Align::Right},
                     {"DEFERRED", Align::Right},
                     {"BODY"}});
    for (const SpoolMessage& message : messages) {
        std::string body = stored_text(message.body);
        // Only texts are cut; a number or a blob keeps the form stored_text gave it, whatever the
        // limit. The cut starts from the stored bytes, since body is already escaped and would be
        // escaped a second time.
        if (message.body.type == StoredValue::Type::Text && body_chars)
            body = one_line(message.body.bytes, *body_chars);
        table.add_row({stored_text(message.id), stored_text(message.from_id), created_text(message.created_at),
                       stored_text(message.ttl_seconds), stored_text(message.delivered), stored_text(message.deferred),
                       body});
    }
    table.write(out);
}

}  // namespace

void write_home(std::ostream& out, const HomeChoice& choice) {
    TextTable fields({{"name"}, {"value"}});
    fields.add_row({"home", printable(path_text(choice.home))});
    fields.add_row({"source", std::string(choice.source)});
    fields.write_rows(out);
}

void write_agents(std::ostream& out, const std::vector<AgentRow>& agents) {
    if (agents.empty()) {
        out << "no agents registered\n";
        return;
    }
    TextTable table({{"ID"}, {"ADDRESS"}, {"PID", Align::Right}, {"STARTED"}, {"ALIVE"}, {"LOOPBACK"}});
    for (const AgentRow& agent : agents)
        table.add_row({stored_text(agent.id), stored_text(agent.address), stored_text(agent.pid),
                       stored_text(agent.started), liveness_text(agent.liveness), yes_no(agent.loopback)});
    table.write(out);
}

void write_pruned(std::ostream& out, const std::vector<std::string>& removed) {
    if (removed.empty()) {
        out << "no rows of ended processes\n";
        return;
    }
    // printable keeps a line feed inside an id from starting a second line, so one line is one
    // removed row.
    for (const std::string& id : removed) out << "removed " << printable(id) << '\n';
}

void write_spool(std::ostream& out, const SpoolListing& listing) {
    // Written before the emptiness test, so the reader sees which perch was looked at even when it
    // holds no messages.
    out << "perch " << printable(path_text(listing.perch)) << '\n';
    if (listing.messages.empty()) {
        out << "no messages\n";
        return;
    }
    write_messages(out, listing.messages, BODY_PREVIEW_CHARS);
}

void write_taken(std::ostream& out, const SpoolListing& taken) {
    out << "perch " << printable(path_text(taken.perch)) << '\n';
    if (taken.messages.empty()) {
        out << "no messages waiting\n";
        return;
    }
    write_messages(out, taken.messages, std::nullopt);
}

void write_counts(std::ostream& out, const std::filesystem::path& owlery, const std::vector<PerchCount>& counts) {
    out << "owlery " << printable(path_text(owlery)) << '\n';
    if (counts.empty()) {
        out << "no spools\n";
        return;
    }
    TextTable table({{"OWL"}, {"PERCH"}, {"MESSAGES", Align::Right}, {"UNDELIVERED", Align::Right}, {"MARKER"}});
    // The perch is shown relative to the owlery named above: under /a/owl the perch /a/owl/x/y
    // reads x/y. lexically_relative works on the text alone and asks nothing of the disk.
    for (const PerchCount& count : counts)
        table.add_row({printable(count.owl), printable(path_text(count.perch.lexically_relative(owlery))),
                       std::to_string(count.messages), std::to_string(count.undelivered), yes_no(count.marker)});
    table.write(out);
}

void write_sync(std::ostream& out, const SettingsView& view) {
    const SyncSettings& record = view.record;
    TextTable fields({{"name"}, {"value"}});
    fields.add_row({"file", printable(path_text(view.file))});
    fields.add_row({"read", settings_state_text(view.state)});
    fields.add_row({"state", std::string(sync_state_text(record.state))});
    fields.add_row({"remote_url", optional_text(record.remote_url)});
    // The time members are texts and are shown as stored, with no check that they are times.
    fields.add_row({"last_prompted_ts", optional_text(record.last_prompted_ts)});
    fields.add_row({"remind_after_ts", optional_text(record.remind_after_ts)});
    fields.add_row({"acked_ts", optional_text(record.acked_ts)});
    fields.add_row({"consecutive_failures", std::to_string(record.consecutive_failures)});
    fields.add_row({"recovered_aborts", std::to_string(record.recovered_aborts)});
    fields.add_row({"last_failure_ts", optional_text(record.last_failure_ts)});
    fields.add_row({"last_failure_reason", optional_text(record.last_failure_reason)});
    fields.add_row({"next_retry_after_ts", optional_text(record.next_retry_after_ts)});
    fields.write_rows(out);
}

}  // namespace qor::cli
