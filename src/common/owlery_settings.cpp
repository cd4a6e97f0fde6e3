// Loading and saving the sync settings record in the shared settings file.
#include <chrono>
#include <cstdio>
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
    auto content = file->read_all();
    if (!content) return std::nullopt;
    return std::move(content).value();
}

// The settings object that text holds, or nothing when it holds none.
std::optional<JsonValue> settings_object(std::string_view text) {
    std::optional<JsonValue> value = parse_json_text(text);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

// A kept copy's name ends in its time, UTC to the second, as 20260131T091500Z.
std::string utc_stamp(std::chrono::system_clock::time_point now) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
    const auto day = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{seconds - day};
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(date.year()),
                                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                     static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                                     static_cast<int>(time.seconds().count()));
    return std::string(text, length > 0 ? static_cast<std::size_t>(length) : 0);
}

// Names taken by earlier copies of the same second are skipped with a counter; past this many
// something else is wrong, and the save stops.
constexpr int MAX_COPY_SUFFIX = 1000;

// Keeps content, which the save is about to replace without having been able to read it as
// settings, as "settings.json.unreadable-<time>" beside the file: the bytes may be a hand edit
// cut short or another program's torn write, and a save must not make them vanish.
Result<void, std::error_code> keep_unreadable_copy(platform::ResolvedFile& file,
                                                   const std::filesystem::path& settings_name,
                                                   std::string_view content) {
    // Appended in steps: g++ 12 at -O3 warns falsely (-Wrestrict) about "-" + a string.
    std::filesystem::path stem = settings_name;
    stem += ".unreadable-";
    stem += utc_stamp(std::chrono::system_clock::now());
    for (int suffix = 0; suffix <= MAX_COPY_SUFFIX; ++suffix) {
        std::filesystem::path name = stem;
        if (suffix > 0) {
            name += "-";
            name += std::to_string(suffix);
        }
        auto kept = file.create_beside(name, content);
        if (kept || kept.error() != std::errc::file_exists) return kept;
    }
    return std::make_error_code(std::errc::file_exists);
}

}  // namespace

std::optional<JsonValue> read_settings_object(const std::filesystem::path& path) {
    const std::optional<std::string> text = read_regular_file(path);
    if (!text) return std::nullopt;
    return settings_object(*text);
}

SyncSettings load_sync_settings() {
    const std::optional<JsonValue> file = read_settings_object(sync_settings_path());
    if (!file) return {};
    const JsonValue* sync = file->find("sync");
    if (sync == nullptr) return {};
    return sync_settings_from_json(*sync).value_or(SyncSettings{});
}

Result<void, std::error_code> save_sync_settings(const SyncSettings& settings) {
    std::optional<JsonValue> record = sync_settings_to_json(settings);
    if (!record) return std::make_error_code(std::errc::illegal_byte_sequence);
    const std::filesystem::path path = sync_settings_path();
    ignore_result(platform::create_directories(path.parent_path()),
                  "a missing directory shows again, with its cause, when the file is resolved");

    // The links are followed once: the file read as the base is the file replaced.
    auto file = platform::ResolvedFile::resolve(path);
    if (!file) return failure_of(std::move(file));
    auto existing = file->read();
    // A file that is there but cannot be read is not replaced by one that never saw it.
    if (!existing) return failure_of(std::move(existing));

    // Other features' members keep their values and places, whatever JSON they hold; only a
    // file that is not a JSON object is replaced, and then kept beside the new one first.
    std::optional<JsonValue> base;
    if (*existing) {
        base = settings_object(**existing);
        if (!base && !(*existing)->empty()) {
            if (auto kept = keep_unreadable_copy(*file, path.filename(), **existing); !kept) return kept;
        }
    }
    JsonValue content = std::move(base).value_or(JsonValue::object());
    content.set("sync", std::move(*record));
    Result<std::string, std::error_code> text = render_json_text(content);
    if (!text) return failure_of(std::move(text));
    return file->replace(*text);
}

}  // namespace qor
