// The home directory and the fixed places under it. Every call resolves the home afresh.
#include <qor/owlery.h>

#include <utility>

#include <qor/fatal_error.h>

#include "base/describe_error.h"
#include "base/utf8_path.h"
#include "common/owlery_home.h"
#include "platform/platform.h"

namespace qor {
namespace {

constexpr std::string_view OWLERY_CREATE_FAILURE = "Failed to create owlery directory";

// A path exists when its metadata can be read, following links; what kind of file it names
// does not matter.
bool path_exists(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::status(path, ignored));
}

// Creates path with its missing ancestors unless it exists; raises FatalError with
// failure_message and the cause when that fails.
void ensure_exists(const std::filesystem::path& path, std::string_view failure_message) {
    if (path_exists(path)) return;
    if (auto made = platform::create_directories(path); !made)
        throw FatalError(failure_message, describe_error(made.error()));
}

}  // namespace

std::filesystem::path home_dir() {
    HomeCandidate home = resolve_home(platform::home_rules(), platform::get_env);
    ensure_exists(home.path, home.create_failure_message);
    return std::move(home.path);
}

std::filesystem::path owlery_dir() {
    std::filesystem::path owlery = home_dir() / "owlery";
    ensure_exists(owlery, OWLERY_CREATE_FAILURE);
    return owlery;
}

bool is_safe_path_component(std::string_view id) noexcept {
    if (id.empty() || id == "." || id == "..") return false;
    if (id.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return false;
    return !platform::is_reserved_path_component(id);
}

std::string UnsafeAgentId::describe() const {
    return std::string(role) + " \"" + id + "\" is not a single safe path component";
}

PerchPathResult flat_perch_dir(std::string_view owl_id) {
    // Appending an absolute path would replace the owlery, and ".." would climb out of it.
    if (!is_safe_path_component(owl_id)) return Failure{UnsafeAgentId{"agent id", std::string(owl_id)}};
    return owlery_dir() / path_from_utf8(owl_id);
}

PerchPathResult nested_perch_dir(std::string_view parent_id, std::string_view owl_id) {
    if (!is_safe_path_component(owl_id)) return Failure{UnsafeAgentId{"agent id", std::string(owl_id)}};
    if (!is_safe_path_component(parent_id)) return Failure{UnsafeAgentId{"parent id", std::string(parent_id)}};
    return owlery_dir() / path_from_utf8(parent_id) / "nested" / path_from_utf8(owl_id);
}

std::filesystem::path sync_settings_path() { return home_dir() / "settings.json"; }

}  // namespace qor
