// The home and the perch as values: every fixed place under the home is joined here, and
// nowhere else.
#include "common/owlery_places.h"

#include <qor/fatal_error.h>
#include <qor/owlery.h>
#include <qor/perch_path.h>

#include "base/describe_error.h"
#include "base/utf8_path.h"
#include "common/owlery_home.h"
#include "platform/path_owner.h"
#include "platform/platform.h"

namespace qor {
namespace {

constexpr std::string_view OWLERY_CREATE_FAILURE = "Failed to create owlery directory";

// Creates path with its missing ancestors unless it exists; raises FatalError with
// failure_message and the cause when that fails.
void ensure_exists(const std::filesystem::path& path, std::string_view failure_message) {
    if (platform::path_exists(path)) return;
    if (const auto created = platform::create_directories(path); !created)
        throw FatalError(failure_message, describe_error(created.error()));
}

// The text of a path in a message, as UTF-8.
std::string shown(const std::filesystem::path& path) {
    const std::u8string bytes = path.u8string();
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

namespace {

[[noreturn]] void refuse_as_not_ours(const std::filesystem::path& path, const std::string& problem) {
    throw FatalError(HOME_NOT_YOURS, shown(path) + " (" + problem +
                                         "); qor keeps private messages there, so it must belong to you and be "
                                         "writable by you alone: fix its owner and mode, or set QOR_HOME to a "
                                         "directory of your own");
}

// ensure_exists, then require_ours: in one look when dir is a directory already.
void ensure_ours(const std::filesystem::path& dir, std::string_view failure_message) {
    if (const auto look = platform::directory_ownership(dir); look && look->plain_directory) {
        if (look->problem) refuse_as_not_ours(dir, *look->problem);
        return;
    }
    ensure_exists(dir, failure_message);
    require_ours(dir);
}

}  // namespace

void require_ours(const std::filesystem::path& path) {
    const Result<std::optional<std::string>, std::error_code> problem = platform::ownership_problem(path);
    if (!problem) throw FatalError(HOME_UNREADABLE, shown(path) + ": " + describe_error(problem.error()));
    if (problem.value()) refuse_as_not_ours(path, *problem.value());
}

namespace {

Failure<UnsafeAgentId> refused(std::string_view role, std::string_view id) {
    return Failure{UnsafeAgentId{role, std::string(id)}};
}

}  // namespace

bool is_perch_name(std::string_view name) noexcept {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find('\0') != std::string_view::npos) return false;
    return platform::is_usable_file_name(name);
}

std::string UnsafeAgentId::describe() const {
    return std::string(role) + " \"" + id + "\" is not a single safe path component";
}

Home Home::resolve() {
    HomeCandidate candidate = resolve_home(platform::home_rules(), platform::get_env);
    return Home(std::move(candidate.path), candidate.source, candidate.create_failure_message);
}

std::filesystem::path Home::owlery() const { return dir_ / OWLERY_DIR_NAME; }
std::filesystem::path registry_file_in(const std::filesystem::path& owlery_dir) {
    return owlery_dir / REGISTRY_FILE_NAME;
}

std::filesystem::path Home::registry_file() const { return registry_file_in(owlery()); }
std::filesystem::path Home::settings_file() const { return dir_ / SETTINGS_FILE_NAME; }

// Every place qor relies on is checked before it is read or written, each time: another user
// who made one of them, or could change it, could read the messages or redirect them.
void Home::create() const {
    ensure_ours(dir_, create_failure_);
    require_ours(settings_file());
}

void Home::create_owlery() const {
    create();
    ensure_ours(owlery(), OWLERY_CREATE_FAILURE);
    require_ours(registry_file());
}

Perch::Perch(std::string owl_id, std::filesystem::path relative, const Home& home)
    : owl_id_(std::move(owl_id)), relative_(std::move(relative)), dir_(home.owlery() / relative_) {}

Result<Perch, UnsafeAgentId> Perch::flat(const Home& home, std::string_view owl_id) {
    // Appending an absolute path would replace the owlery, and ".." would climb out of it.
    if (!is_perch_name(owl_id)) return refused("agent id", owl_id);
    return Perch(std::string(owl_id), path_from_utf8(owl_id), home);
}

Result<Perch, UnsafeAgentId> Perch::nested(const Home& home, std::string_view parent_id, std::string_view owl_id) {
    if (!is_perch_name(owl_id)) return refused("agent id", owl_id);
    if (!is_perch_name(parent_id)) return refused("parent id", parent_id);
    return Perch(std::string(owl_id), path_from_utf8(parent_id) / NESTED_DIR_NAME / path_from_utf8(owl_id), home);
}

Result<Perch, UnsafeAgentId> Perch::of(const Home& home, std::string_view owl_id) {
    const PerchKind kind = infer_perch_kind(owl_id);
    if (kind_nests(kind)) {
        // The kind rules and the parent rules test the same shape, so a nesting kind always
        // has a parent.
        if (const std::optional<std::string> parent = infer_parent_id(owl_id, kind))
            return nested(home, *parent, owl_id);
    }
    return flat(home, owl_id);
}

std::filesystem::path spool_file_in(const std::filesystem::path& perch_dir) { return perch_dir / SPOOL_FILE_NAME; }
std::filesystem::path marker_file_in(const std::filesystem::path& perch_dir) {
    return perch_dir / HAS_MESSAGES_MARKER;
}

std::filesystem::path Perch::spool_file() const { return spool_file_in(dir_); }
std::filesystem::path Perch::marker_file() const { return marker_file_in(dir_); }
std::filesystem::path Perch::listener_mark_file() const { return dir_ / LISTENER_MARK_NAME; }

std::optional<StoreError> perch_case_collision(const Home& home, const Perch& perch, StoredNameLookup stored_name) {
    // Level by level from the owlery down, the parent's perch first for a nested id: the first
    // level stored under another spelling belongs to another agent. A missing level ends the
    // walk, as nothing can be below it.
    std::filesystem::path level = home.owlery();
    std::filesystem::path stored_levels;
    for (const std::filesystem::path& name : perch.relative_dir()) {
        level /= name;
        if (!platform::name_exists(level)) return std::nullopt;
        if (std::optional<std::string> stored = stored_name(level)) {
            // The existing agent's id when the perch itself differs; its directory under the
            // owlery when a parent's does.
            if (level == perch.dir()) return StoreError::case_collision(perch.owl_id(), *stored);
            const std::u8string where = (stored_levels / path_from_utf8(*stored)).generic_u8string();
            return StoreError::case_collision(perch.owl_id(), std::string(where.begin(), where.end()));
        }
        stored_levels /= name;
    }
    return std::nullopt;
}

Result<Perch, StoreError> perch_or_refusal(const Home& home, std::string_view owl_id, HomeChecks checks) {
    Result<Perch, UnsafeAgentId> perch = Perch::of(home, owl_id);
    if (!perch) return Failure{StoreError::unsafe_id(perch.error().describe())};
    // The home, the owlery, each directory of the perch below it, as far as they exist, and
    // the perch's files: some doors reach the perch without creating the home first.
    if (checks == HomeChecks::All) {
        require_ours(home.dir());
        require_ours(home.owlery());
    }
    std::filesystem::path dir = home.owlery();
    for (const std::filesystem::path& part : perch->relative_dir()) require_ours(dir /= part);
    require_ours(perch->spool_file());
    require_ours(perch->listener_mark_file());
    if (std::optional<StoreError> collision = perch_case_collision(home, perch.value(),
                                                                   platform::stored_name_if_different))
        return Failure{std::move(*collision)};
    return std::move(perch).value();
}

}  // namespace qor
