#include "stores/settings_record.h"

#include "base/describe_error.h"
#include "inspection/home_inspection.h"
#include "stores/store_reading.h"

namespace qor::cli {
namespace {

// The file's whole content; nothing when it is not a regular file (a directory, a pipe),
// which the library reads as no settings at all. The system's error when it is there but
// cannot be read.
Result<std::optional<std::string>, std::error_code> read_content(const std::filesystem::path& file) {
    auto opened = platform::ReadableFile::open(file);
    if (!opened) {
        if (opened.error() == std::errc::invalid_argument) return std::optional<std::string>();
        return failure_of(std::move(opened));
    }
    auto content = opened.value().read_all();
    if (!content) return failure_of(std::move(content));
    return std::optional<std::string>(std::move(content).value());
}

}  // namespace

SettingsView read_settings(const std::filesystem::path& home) {
    SettingsView view;
    view.file = home / "settings.json";
    // Only a file that is not there is missing; one that cannot be looked at (a loop of
    // links, a directory on the way that may not be entered) is unreadable.
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(platform::long_path_form(view.file), error);
    if (status.type() == std::filesystem::file_type::not_found) return view;
    view.state = SettingsFileState::Unreadable;
    view.error = error;
    if (error) return view;
    const auto content = read_content(view.file);
    if (!content) {
        view.error = content.error();
        return view;
    }
    view.state = SettingsFileState::NotAJsonObject;
    if (!content.value()) return view;
    // Read as load_sync_settings reads it.
    const std::optional<JsonValue> value = parse_json_text(*content.value());
    if (!value || !value->is_object()) return view;
    const JsonValue* sync = value->find("sync");
    if (sync == nullptr) {
        view.state = SettingsFileState::NoSyncMember;
        return view;
    }
    const std::optional<SyncSettings> record = sync_settings_from_json(*sync);
    if (!record) {
        view.state = SettingsFileState::SyncNotARecord;
        view.invalid = sync_record_problem(*sync).value_or("it breaks the record's rules");
        return view;
    }
    view.state = SettingsFileState::Stored;
    view.record = *record;
    return view;
}

std::optional<std::string> unsafe_to_save(const SettingsView& view) {
    const std::string file = path_text(view.file);
    switch (view.state) {
        case SettingsFileState::Missing:
        case SettingsFileState::Stored:
        case SettingsFileState::NoSyncMember: return std::nullopt;
        case SettingsFileState::SyncNotARecord:
            return "the \"sync\" member of " + file + " is not a sync record; not replacing it";
        case SettingsFileState::NotAJsonObject: return file + " is not a readable JSON object; not replacing it";
        case SettingsFileState::Unreadable:
            return "cannot read " + file + ": " + describe_error(view.error) + "; not replacing it";
    }
    return std::nullopt;
}

}  // namespace qor::cli
