// Where an agent's perch lies, inferred from the shape of its id alone: "-vantil" agents and
// "-w<digits>" workers nest under their parent's perch, every other id has a flat perch.
// All tests work on bytes, case-sensitively.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <qor/owlery.h>

namespace qor {

enum class PerchKind { Self_, Vantil, Worker, Spine, Touch };

PerchKind infer_perch_kind(std::string_view owl_id) noexcept;
// The last "-w" does not start the id and is followed by one or more ASCII digits.
bool is_worker_id(std::string_view owl_id) noexcept;
// True for Vantil and Worker.
bool kind_nests(PerchKind kind) noexcept;
// The parent's id for a Vantil or Worker id of that shape; nothing otherwise.
std::optional<std::string> infer_parent_id(std::string_view owl_id, PerchKind kind);
// The agent's perch directory, flat or nested, from flat_perch_dir or nested_perch_dir: it
// always lies inside the owlery. An owl id, or the parent id inferred from it, that is not
// one safe path component is refused with UnsafeAgentId before anything is created.
// Otherwise creates the home and owlery directories (and raises their qor::FatalError),
// never the perch.
PerchPathResult perch_dir_for(std::string_view owl_id);
// The same perch relative to the owlery (owl id, or parent id / "nested" / owl id), with the
// same refusals. Creates and reads nothing.
PerchPathResult perch_relative_path(std::string_view owl_id);

}  // namespace qor
