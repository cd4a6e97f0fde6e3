// The id rule that every door of the library applies before it forms a path from an agent id:
// the one test behind Perch, and so behind the spool, the registry, the listener, the inbox and
// the command line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <qor/perch_path.h>
#include <qor/store_error.h>

namespace qor {

// True when name can be one directory in the owlery on this platform: not empty, "." or "..",
// no separator of this platform, no NUL, within the file system's name limit, and none of the
// names and characters the platform reserves. Nothing else is refused: on POSIX ':' and '\\'
// are ordinary characters.
bool is_perch_name(std::string_view name) noexcept;

// The spool's database and its marker in the perch directory perch_dir (Perch::spool_file
// and Perch::marker_file for a perch that is known).
std::filesystem::path spool_file_in(const std::filesystem::path& perch_dir);
std::filesystem::path marker_file_in(const std::filesystem::path& perch_dir);
// The registry file in the owlery directory owlery_dir (Home::registry_file for a home).
std::filesystem::path registry_file_in(const std::filesystem::path& owlery_dir);

// How the file system stores the last name of a path when that differs from the name asked
// for (platform::stored_name_if_different in use; another in tests).
using StoredNameLookup = std::optional<std::string> (*)(const std::filesystem::path&);

// The refusal of perch when a file system that ignores case already holds one of its levels
// under another spelling (the perch of "Owl-A" found for "owl-a"): ids that differ only in
// case are different agents and never share a perch. Nothing when every level that exists is
// stored as perch names it, as always on a file system that keeps case apart.
std::optional<StoreError> perch_case_collision(const Home& home, const Perch& perch, StoredNameLookup stored_name);

inline constexpr std::string_view HOME_NOT_YOURS = "qor home is not yours";
inline constexpr std::string_view HOME_UNREADABLE = "qor home cannot be read";

// Raises FatalError HOME_NOT_YOURS, with path and the fix, when path (as far as it exists) is
// not the user's own to rely on (platform::ownership_problem), and HOME_UNREADABLE when its
// owner cannot even be looked up. Nothing there passes.
void require_ours(const std::filesystem::path& path);

// The perch of owl_id under home, or the StoreError::Kind::UnsafeId that refuses the id, or
// the StoreError::Kind::CaseCollision of perch_case_collision:
// the check every door of the stores and the live road makes once, before anything is
// created, bound or registered. The perch's directories and files that exist must be the
// user's own (require_ours).
// HomeChecks::PerchOnly leaves out the home and the owlery, for a caller that has just
// made sure of both (Home::create_owlery).
enum class HomeChecks { All, PerchOnly };
Result<Perch, StoreError> perch_or_refusal(const Home& home, std::string_view owl_id,
                                           HomeChecks checks = HomeChecks::All);

}  // namespace qor
