// The registry's connection, for the library and its tests; not part of the public surface.
#pragma once

#include <filesystem>

#include <qor/registry.h>

#include "sqlite/sqlite.h"

namespace qor {

// Opens owlery_dir / ".registry" with the open sequence of the stores, creating the file and
// the agents table when missing.
StoreResult<SqliteConnection> open_registry(const std::filesystem::path& owlery_dir);

}  // namespace qor
