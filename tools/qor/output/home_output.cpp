/*
 * Renders the chosen home and the settings file's sync record, as aligned tables for people and as
 * JSON for programs. The state of the settings file selects a wording in two places: a sentence
 * for the table and a short word for the JSON. The table forms escape free text with printable
 * before it reaches a cell. The sync status is built from JsonValue, the settings file's own JSON
 * type, and is the one form here that can fail, so it returns a Result instead of writing to a
 * stream.
 */
#include "output/home_output.h"

#include <optional>

#include <qor/sync_prompt.h>

#include "base/describe_error.h"
#include "inspection/home_inspection.h"
#include "output/text_table.h"
#include "stores/store_reading.h"

namespace qor::cli {
namespace {

// Keeps absent and empty apart in a table cell: no value gives a dash, an empty text gives a pair
// of quotes, so neither leaves the cell blank.
std::string optional_text(const std::optional<std::string>& text) {
    if (!text) return "-";
    if (text->empty()) return "\"\"";
    return printable(*text);
}

// Says where the record in the view came from. Each state but Stored ends by naming the default
// record, because the values listed below it were then not read from the file. Two states also
// carry their cause: view.invalid for a bad record, view.error for a failed read.
std::string settings_state_text(const SettingsView& view) {
    switch (view.state) {
        case SettingsFileState::Missing: return "no settings file: the default record";
        case SettingsFileState::Stored: return "stored";
        case SettingsFileState::NoSyncMember: return "no \"sync\" member: the default record";
        case SettingsFileState::SyncNotARecord:
            return "\"sync\" is not a valid record (" + printable(view.invalid) + "): the default record";
        case SettingsFileState::NotAJsonObject: return "not a readable JSON object: the default record";
        case SettingsFileState::Unreadable:
            return "cannot be read (" + describe_error(view.error) + "): the library reads the default record";
    }
    // Reached only with a value outside the listed enumerators; the switch has no default, so a
    // compiler can warn when a new state lacks a case.
    return {};
}

}  // namespace

void write_home(std::ostream& out, const HomeChoice& choice, bool exists) {
    TextTable fields({{"name"}, {"value"}});
    fields.add_row({"home", printable(path_text(choice.home.dir()))});
    fields.add_row({"source", std::string(choice.source)});
    fields.add_row({"exists", exists ? "yes" : "no"});
    fields.write_rows(out);
}

Json home_json(const HomeChoice& choice, bool exists) {
    Json json = Json::object();
    // The path goes in unescaped here, unlike in the table; bytes that are not UTF-8 are replaced
    // when write_json dumps the value.
    json["home"] = path_text(choice.home.dir());
    json["source"] = std::string(choice.source);
    json["exists"] = exists;
    return json;
}

std::string_view settings_file_word(SettingsFileState state) {
    switch (state) {
        case SettingsFileState::Missing: return "missing";
        case SettingsFileState::Stored: return "ok";
        case SettingsFileState::NoSyncMember: return "no sync member";
        case SettingsFileState::SyncNotARecord: return "sync not a record";
        case SettingsFileState::NotAJsonObject: return "not an object";
        case SettingsFileState::Unreadable: return "unreadable";
    }
    return {};
}

void write_sync(std::ostream& out, const SettingsView& view) {
    const SyncSettings& record = view.record;
    TextTable fields({{"name"}, {"value"}});
    fields.add_row({"file", printable(path_text(view.file))});
    fields.add_row({"read", settings_state_text(view)});
    fields.add_row({"state", std::string(sync_state_text(record.state))});
    fields.add_row({"remote_url", optional_text(record.remote_url)});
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

Result<std::string, std::error_code> sync_status_json(const SettingsView& view) {
    // The record in the stored form itself, as the settings file's writer lays it out, one
    // level down in an object of the same layout.
    std::optional<JsonValue> record = sync_settings_to_json(view.record);
    // An empty optional carries no cause of its own, so it is reported as an illegal byte
    // sequence, before any of the object is built.
    if (!record) return std::make_error_code(std::errc::illegal_byte_sequence);
    JsonValue status = JsonValue::object();
    status.set("file", JsonValue::string(std::string(settings_file_word(view.state))));
    // A path need not be UTF-8; its JSON string has U+FFFD where it is not, as every other
    // path the command line writes into JSON.
    status.set("path",
               JsonValue::verbatim(Json(path_text(view.file)).dump(-1, ' ', false, Json::error_handler_t::replace)));
    // The record is moved out of the optional, which must not be read after this.
    status.set("sync", std::move(*record));
    // Which member breaks the record's rules, and why, when one does.
    if (view.state == SettingsFileState::SyncNotARecord) status.set("invalid", JsonValue::string(view.invalid));
    Result<std::string, std::error_code> text = render_json_text(status);
    if (!text) return failure_of(std::move(text));
    return std::move(text).value() + "\n";
}

}  // namespace qor::cli
