// Where an agent's perch lies, inferred from the shape of its id alone: "-vantil" agents and
// "-w<digits>" workers nest under their parent's perch, every other id has a flat perch.
// All tests work on bytes, case-sensitively.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qor {

enum class PerchKind { Self_, Vantil, Worker, Spine, Touch };

PerchKind infer_perch_kind(std::string_view owl_id) noexcept;
// The last "-w" does not start the id and is followed by one or more ASCII digits.
bool is_worker_id(std::string_view owl_id) noexcept;
// True for Vantil and Worker.
bool kind_nests(PerchKind kind) noexcept;
// The parent's id for a Vantil or Worker id of that shape; nothing otherwise.
std::optional<std::string> infer_parent_id(std::string_view owl_id, PerchKind kind);
// The agent's perch directory, flat or nested. Creates the home and owlery directories (and
// raises their qor::FatalError), never the perch.
std::filesystem::path perch_dir_for(std::string_view owl_id);

// False for an id that could name something other than one directory under the owlery when
// used as a path component: empty, "." or "..", or holding '/', '\\', ':' or NUL.
bool is_safe_path_component(std::string_view id) noexcept;

}  // namespace qor
