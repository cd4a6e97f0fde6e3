// Loading and saving the sync settings record in the shared settings file.
#include <string>
#include <utility>

#include <qor/owlery.h>

#include "common/owlery_settings_json.h"
#include "json/json_text.h"
#include "platform/platform.h"

namespace qor {
namespace {

// The whole content of the regular file at path (following links); nothing when there is
// none or it cannot be read. Anything else at the path (a directory, a pipe) counts as no
// file: opening a pipe could block without end. The file is read through a handle that lets
// a save in another process replace it meanwhile, so a reader never makes a save fail.
std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
    auto file = platform::ReadableFile::open(path);
    if (!file) return std::nullopt;
    auto content = file.value().read_all();
    if (!content) return std::nullopt;
    return std::move(content).value();
}

}  // namespace

std::optional<JsonValue> read_settings_object(const std::filesystem::path& path) {
    const std::optional<std::string> text = read_regular_file(path);
    if (!text) return std::nullopt;
    std::optional<JsonValue> value = parse_json_text(*text);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

SyncSettings load_sync_settings() {
    const std::optional<JsonValue> file = read_settings_object(sync_settings_path());
    if (!file) return {};
    const JsonValue* sync = file->find("sync");
    if (sync == nullptr) return {};
    return sync_settings_from_json(*sync).value_or(SyncSettings{});
}

std::error_code save_sync_settings(const SyncSettings& settings) {
    std::optional<JsonValue> record = sync_settings_to_json(settings);
    if (!record) return std::make_error_code(std::errc::illegal_byte_sequence);
    const std::filesystem::path path = sync_settings_path();
    // Other features' members keep their values and places, whatever JSON they hold; only a
    // file that is not a JSON object is replaced.
    JsonValue file = read_settings_object(path).value_or(JsonValue::object());
    file.set("sync", std::move(*record));
    Result<std::string, std::error_code> text = render_json_text(file);
    if (!text) return text.error();
    // A failure here shows again, with its cause, when the file is written.
    if (path.has_parent_path()) (void)platform::create_directories(path.parent_path());
    return platform::replace_file(path, text.value());
}

}  // namespace qor
