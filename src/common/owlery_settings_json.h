// The sync settings record as the JSON value stored under "sync" in the settings file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <qor/owlery.h>

#include "json/json_text.h"

namespace qor {

// The record as an object with its ten members in declaration order: "state" as its stored
// text, absent texts as null, the counters as unsigned integers. Nothing when a text of the
// record is not valid UTF-8.
std::optional<JsonValue> sync_settings_to_json(const SyncSettings& settings);

// The record that value describes, or nothing when value breaks a rule; a record is never
// partly taken. value is an object whose known members are taken by name (unknown ones are
// skipped, whatever they hold, missing ones keep their defaults), or an array of at most ten
// elements taken as the members in declaration order. "state" is a stored text, or an object
// whose only member is named by one and holds null; a text member is a string or null, and a
// string holding an unpaired surrogate is not a text; a counter is an integer from 0 to
// 4294967295 written without fraction, exponent or sign.
std::optional<SyncSettings> sync_settings_from_json(const JsonValue& value);

// Why sync_settings_from_json refuses value, naming the member (or the element of the array
// form) and the rule it breaks, as one line; nothing when it takes value.
std::optional<std::string> sync_record_problem(const JsonValue& value);

// The top-level object of the settings file at path, members in file order; nothing when the
// file is missing, not a regular file, unreadable, not JSON or not an object. Reads only.
std::optional<JsonValue> read_settings_object(const std::filesystem::path& path);

}  // namespace qor
