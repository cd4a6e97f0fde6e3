// The registry's connection and its pid rule, for the library, its tests and the command line;
// not part of the public surface.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <qor/perch_path.h>
#include <qor/registry.h>

#include "sqlite/sqlite.h"

namespace qor {

// Opens owlery_dir / ".registry" with the open sequence of the stores, creating the file and
// the agents table when missing.
StoreResult<SqliteConnection> open_registry(const std::filesystem::path& owlery_dir);

// The column of an agent's row that a lookup reads, each with its own statement.
enum class AgentColumn { Address, Pid };

// The one read below lookup_address and lookup_pid, for callers that must tell why there is
// no value: SQLite's error when the registry cannot be opened or the statement fails (a file
// that is not a database, a table without the column, a lock held past the busy timeout);
// nothing when owl_id has no row; the column's value otherwise. Opens and closes its own
// connection, creating the file and the table when missing.
StoreResult<std::optional<SqliteValue>> lookup_agent(std::string_view owl_id, const std::filesystem::path& owlery_dir,
                                                     AgentColumn column);
// The same read on a connection the caller holds open.
StoreResult<std::optional<SqliteValue>> read_agent_column(sqlite3* db, std::string_view owl_id, AgentColumn column);

// The pid and started of owl_id's row as stored, read together: what a sender compares with
// the listener mark in the agent's perch. Nothing for no row, a pid that is no process id, a
// started that is not text, or any failure.
struct AgentRegistration {
    std::uint32_t pid = 0;
    std::string started;
};
std::optional<AgentRegistration> lookup_registration(std::string_view owl_id, const std::filesystem::path& owlery_dir);

// What a sender reads of owl_id's row before it connects, on one connection: the address as
// lookup_agent reads it (with its failures), then the registration as lookup_registration
// reads it (nothing for any failure). The two are separate reads, each with its own statement,
// so a registration written between them shows in the second only.
struct AgentRowForDelivery {
    std::optional<SqliteValue> address;  // nothing when owl_id has no row
    std::optional<AgentRegistration> registration;
};
StoreResult<AgentRowForDelivery> lookup_for_delivery(std::string_view owl_id, const std::filesystem::path& owlery_dir);

// The address a row's value stands for, as lookup_address reads it: text that is valid
// UTF-8, as stored; nothing for any other value.
std::optional<std::string> registry_address(const SqliteValue& value);

// The pid that a row's integer pid stands for, as lookup_pid reads it: 0 to 4294967295;
// nothing otherwise, never wrapped or truncated.
std::optional<std::uint32_t> registry_pid(std::int64_t stored) noexcept;
// The same for a row's value: nothing for a value that is not an integer.
std::optional<std::uint32_t> registry_pid(const SqliteValue& value) noexcept;

// Deletes owl_id's row only while it still holds pid and address, the values a caller read
// from it and judged by: a registration written since then (a new process, a new address)
// belongs to a process nobody checked, and it stays. address is compared as stored, byte for byte. Returns how
// many rows went (0 or 1), or SQLite's error; opens and closes its own connection, creating
// the file and the table when missing. remove_agent deletes by id alone.
StoreResult<std::uint64_t> remove_agent_if_unchanged(std::string_view owl_id, const std::filesystem::path& owlery_dir,
                                                     std::uint32_t pid, std::string_view address);

// ---------------------------------------------------------------------------------------
// The agent's side at a given place and time, below register_agent and unregister_agent.

// The agent is named by its Perch, so its id has passed the id rule at the caller's door.

// Writes the agent's row into home's registry with started written as RFC 3339 UTC text,
// replacing an earlier row of that id; creates the home, the owlery and the registry when
// missing (raising qor::FatalError when the directories cannot be made). SQLite's error
// otherwise.
StoreResult<> register_agent_in(const Home& home, const Perch& agent, std::string_view address, std::uint32_t pid,
                                std::chrono::system_clock::time_point started);

// Removes the agent's row from home's registry while it holds pid (and address, when given),
// or whatever it holds without a pid (address is then not looked at); how many rows went. A
// missing registry file removes nothing and is not created.
StoreResult<std::uint64_t> unregister_agent_in(const Home& home, const Perch& agent, std::optional<std::uint32_t> pid,
                                               std::optional<std::string_view> address);

}  // namespace qor
