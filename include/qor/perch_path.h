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
// An agent's perch under one home, made only through the id rule and the shape of the id, so
// that whoever holds one may use its places without checking again. An id is refused when it
// cannot be one directory name on this platform: empty, "." or "..", holding a separator of
// this platform or NUL, longer than the file system's name limit (255 bytes on POSIX, 255
// UTF-16 units on Windows), or, on Windows, a name or character the system reserves (CON,
// COM1, a trailing dot or space, <>:"|?* and control characters). A nested id's parent id is
// held to the same rule. Making a Perch creates and reads nothing.
class Perch {
public:
    // The perch the shape of owl_id gives: flat, or nested under its parent for "-vantil"
    // and worker ids.
    static Result<Perch, UnsafeAgentId> of(const Home& home, std::string_view owl_id);
    // home's owlery / owl_id.
    static Result<Perch, UnsafeAgentId> flat(const Home& home, std::string_view owl_id);
    // home's owlery / parent_id / "nested" / owl_id; owl_id is checked before parent_id.
    static Result<Perch, UnsafeAgentId> nested(const Home& home, std::string_view parent_id, std::string_view owl_id);

    const std::string& owl_id() const noexcept { return owl_id_; }
    const std::filesystem::path& dir() const noexcept { return dir_; }
    // dir() relative to the owlery: owl id, or parent id / "nested" / owl id.
    const std::filesystem::path& relative_dir() const noexcept { return relative_; }
    // dir() / "spool.db" and dir() / ".has-messages".
    std::filesystem::path spool_file() const;
    std::filesystem::path marker_file() const;
    // dir() / ".listener": which registration of the agent sends receipts (doc/agent-live.md).
    std::filesystem::path listener_mark_file() const;

private:
    Perch(std::string owl_id, std::filesystem::path relative, const Home& home);

    std::string owl_id_;
    std::filesystem::path relative_;
    std::filesystem::path dir_;
};

// The agent's perch directory, flat or nested, from flat_perch_dir or nested_perch_dir: it
// always lies inside the owlery. An owl id, or the parent id inferred from it, that Perch
// refuses is refused with UnsafeAgentId before anything is created. Otherwise creates the
// home and owlery directories (and raises their qor::FatalError), never the perch.
PerchPathResult perch_dir_for(std::string_view owl_id);

}  // namespace qor
