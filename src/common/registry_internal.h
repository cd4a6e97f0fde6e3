// The registry's connection and its pid rule, for the library, its tests and the command line;
// not part of the public surface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include <qor/registry.h>

#include "sqlite/sqlite.h"

namespace qor {

// Opens owlery_dir / ".registry" with the open sequence of the stores, creating the file and
// the agents table when missing.
StoreResult<SqliteConnection> open_registry(const std::filesystem::path& owlery_dir);

// The pid that a row's integer pid stands for, as lookup_pid reads it: 0 to 4294967295;
// nothing otherwise, never wrapped or truncated.
std::optional<std::uint32_t> registry_pid(std::int64_t stored) noexcept;

}  // namespace qor
