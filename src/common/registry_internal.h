// The registry's connection, for the library and its tests; not part of the public surface.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <qor/registry.h>

#include "sqlite/sqlite.h"

namespace qor {

// Opens owlery_dir / ".registry" with the open sequence of the stores, creating the file and
// the agents table when missing.
StoreResult<SqliteConnection> open_registry(const std::filesystem::path& owlery_dir);

// ---------------------------------------------------------------------------------------
// The agent's side at a given place and time, below register_agent and unregister_agent.

// The registry file of the current home, owlery / ".registry", resolved without creating the
// home or the owlery. Raises qor::FatalError when no home can be determined.
std::filesystem::path existing_registry_path();

// Writes owl_id's row into owlery_dir / ".registry" (creating it when missing) with started
// written as RFC 3339 UTC text, replacing an earlier row of that id. UnsafeId before anything
// is touched; otherwise SQLite's error.
StoreResult<> register_agent_at(const std::filesystem::path& owlery_dir, std::string_view owl_id,
                                std::string_view address, std::uint32_t pid,
                                std::chrono::system_clock::time_point started);

// Removes owl_id's row from the registry file registry while it holds pid (and address, when
// given), or whatever it holds without a pid (address is then not looked at); how many rows
// went. A missing registry file removes nothing and is not created. UnsafeId as for
// register_agent_at.
StoreResult<std::uint64_t> unregister_agent_at(const std::filesystem::path& registry, std::string_view owl_id,
                                               std::optional<std::uint32_t> pid,
                                               std::optional<std::string_view> address);

}  // namespace qor
