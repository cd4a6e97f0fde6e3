// The agent registry: the shared SQLite table owlery / ".registry" in which running agents
// list their live address and process id. Every operation opens its own connection (creating
// the file and table when missing) and closes it before returning.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <qor/store_error.h>

namespace qor {

inline constexpr std::string_view REGISTRY_FILE_NAME = ".registry";

// The address text of owl_id's row as stored; nothing for no row, a non-text value or any
// failure.
std::optional<std::string> lookup_address(std::string_view owl_id, const std::filesystem::path& owlery_dir);

// The pid of owl_id's row when it is an integer from 0 to 4294967295; nothing otherwise.
std::optional<std::uint32_t> lookup_pid(std::string_view owl_id, const std::filesystem::path& owlery_dir);

// Deletes owl_id's row; deleting nothing succeeds.
StoreResult<> remove_agent(std::string_view owl_id, const std::filesystem::path& owlery_dir);

}  // namespace qor
