// The human and JSON forms of qor home and qor sync status.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

#include <qor/result.h>

#include "output/json_output.h"
#include "stores/records.h"

namespace qor::cli {

// "home", "source" and "exists" (yes or no), as aligned names and values.
void write_home(std::ostream& out, const HomeChoice& choice, bool exists);
// {"home": ..., "source": ..., "exists": true|false}
Json home_json(const HomeChoice& choice, bool exists);

// How the settings file stood, one word or a few: "missing", "ok", "no sync member",
// "sync not a record", "not an object", "unreadable".
std::string_view settings_file_word(SettingsFileState state);

// The file, how it stood and every member of the record, as aligned names and values.
void write_sync(std::ostream& out, const SettingsView& view);
// {"file": settings_file_word, "path": ..., "sync": the record as the settings file holds it},
// laid out as the settings file is, with a line feed after it. Fails with the JSON writer's
// error when a text of the record is not UTF-8.
Result<std::string, std::error_code> sync_status_json(const SettingsView& view);

}  // namespace qor::cli
