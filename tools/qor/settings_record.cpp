/*
 * Turns the settings file under a home into a view with a state and, when one is stored, a sync
 * record, then judges from that state alone whether a save may go ahead. Reading stops at the
 * first check that fails, and the state names that check. A view must therefore be read before it
 * is judged.
 */
#include "settings_record.h"

#include "common/owlery_settings_json.h"
#include "json/json_text.h"
#include "platform/platform.h"
#include "store_reading.h"

namespace qor::cli {

SettingsView read_settings(const std::filesystem::path& home) {
    SettingsView view;
    view.file = home / "settings.json";
    if (!platform::path_exists(view.file)) return view;
    // Set before parsing, so the early return for a file that yields no object already carries the
    // right state; each later step overwrites it.
    view.state = SettingsFileState::NotAJsonObject;
    const std::optional<JsonValue> value = read_settings_object(view.file);
    if (!value) return view;
    const JsonValue* sync = value->find("sync");
    if (sync == nullptr) {
        view.state = SettingsFileState::NoSyncMember;
        return view;
    }
    const std::optional<SyncSettings> record = sync_settings_from_json(*sync);
    if (!record) {
        view.state = SettingsFileState::SyncNotARecord;
        return view;
    }
    view.state = SettingsFileState::Stored;
    view.record = *record;
    return view;
}

// An empty result means saving may proceed; a string is the reason to refuse. NoSyncMember passes
// because there is no stored record to lose.
std::optional<std::string> unsafe_to_save(const SettingsView& view) {
    const std::string file = path_text(view.file);
    switch (view.state) {
        case SettingsFileState::Missing:
        case SettingsFileState::Stored:
        case SettingsFileState::NoSyncMember: return std::nullopt;
        case SettingsFileState::SyncNotARecord:
            return "the \"sync\" member of " + file + " is not a sync record; not replacing it";
        case SettingsFileState::NotAJsonObject: return file + " is not a readable JSON object; not replacing it";
    }
    return std::nullopt;
}

}  // namespace qor::cli
