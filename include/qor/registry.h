// The agent registry: the shared SQLite table owlery / ".registry" in which running agents
// list their live address and process id. Every operation opens its own connection (creating
// the file and table when missing) and closes it before returning.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <qor/owlery.h>
#include <qor/store_error.h>

namespace qor {


// The address text of owl_id's row as stored; nothing for no row, a non-text value or any
// failure.
std::optional<std::string> lookup_address(std::string_view owl_id, const std::filesystem::path& owlery_dir);

// The pid of owl_id's row when it is an integer from 0 to 4294967295; nothing otherwise.
std::optional<std::uint32_t> lookup_pid(std::string_view owl_id, const std::filesystem::path& owlery_dir);

// Deletes owl_id's row; deleting nothing succeeds.
StoreResult<> remove_agent(std::string_view owl_id, const std::filesystem::path& owlery_dir);

// ---------------------------------------------------------------------------------------
// The agent's side: an agent makes itself reachable by writing its own row.

// Writes owl_id's row in the registry of the current home (id, address, pid, started as
// RFC 3339 UTC text such as 2026-01-31T09:15:00Z), replacing an earlier row of that id,
// through the same open sequence and schema as the lookups; creates the home, the owlery and
// the registry when missing. The first form records this process's pid. The address is stored
// as given. Refuses an unsafe id (one that could not name a perch, as check_spool_id
// decides) with StoreError::Kind::UnsafeId before touching the disk; otherwise SQLite's
// error. Raises qor::FatalError when the home or owlery cannot be determined or created.
StoreResult<> register_agent(std::string_view owl_id, std::string_view address);
StoreResult<> register_agent(std::string_view owl_id, std::string_view address, std::uint32_t pid);

// Removes owl_id's row only while it still holds pid and, when given, address, so that a
// newer registration of the same id survives. Returns how many rows went (0 or 1). Without a
// registry nothing is removed and nothing is created. UnsafeId as for register_agent.
StoreResult<std::uint64_t> unregister_agent(std::string_view owl_id, std::uint32_t pid,
                                            std::optional<std::string_view> address = std::nullopt);

}  // namespace qor
