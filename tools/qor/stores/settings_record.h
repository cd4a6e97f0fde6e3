// The sync settings record as the command line reads and changes it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <qor/owlery.h>

#include "stores/records.h"

namespace qor::cli {

// Reads home / "settings.json" without creating anything: the record load_sync_settings would
// give, and how the file stood.
SettingsView read_settings(const std::filesystem::path& home);

// What a change of the sync record would lose: a settings file that is there but is no
// readable JSON object (its members cannot be kept), or whose "sync" member breaks the
// record's rules (its content would be replaced). Nothing for a file that can be saved over.
std::optional<std::string> unsafe_to_save(const SettingsView& view);

}  // namespace qor::cli
