// The per-user home and what lies under it: the owlery directory with the agents' perches
// and the registry, and the shared settings file with its sync settings record.
//
// Every call resolves the home afresh from the environment (QOR_HOME first); nothing is
// cached. Directory operations raise qor::FatalError when the home cannot be determined or a
// directory cannot be created.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <qor/result.h>

namespace qor {

// The home directory, created with its missing ancestors when missing. A path that exists is
// returned as it is, even when it is not a directory.
std::filesystem::path home_dir();
// home / "owlery", created (with the home) when missing.
std::filesystem::path owlery_dir();

// False for an id that could name something other than one directory under the owlery when
// used as a path component: empty, "." or "..", or holding '/', '\\', ':' or NUL, or a name
// the platform reserves (on Windows: device names such as CON or COM1, a trailing dot or
// space, the characters <>:"|?* and control characters).
bool is_safe_path_component(std::string_view id) noexcept;

// An id that a perch path refuses because it is not one safe path component: which id it was
// ("agent id" or "parent id") and its text.
struct UnsafeAgentId {
    std::string_view role;
    std::string id;

    // One line such as: agent id "../x" is not a single safe path component. The id is
    // quoted as it is; StoreError::describe escapes control bytes when it carries this.
    std::string describe() const;
};

// The perch paths below always lie inside the owlery: an id that is not one safe path
// component (an absolute path, "..", a separator, ...) is refused with UnsafeAgentId, and
// nothing is created for it, not even the home. Otherwise they create the home and owlery
// directories (raising their qor::FatalError), never the perch itself.
using PerchPathResult = Result<std::filesystem::path, UnsafeAgentId>;

// owlery / owl_id.
PerchPathResult flat_perch_dir(std::string_view owl_id);
// owlery / parent_id / "nested" / owl_id.
PerchPathResult nested_perch_dir(std::string_view parent_id, std::string_view owl_id);
// home / "settings.json". Creates the home directory, never the file.
std::filesystem::path sync_settings_path();

enum class SyncState { Unset, Enabled, Declined, RemindLater, Failing };

// The stored text of a state: "unset", "enabled", "declined", "remind-later", "failing".
std::string_view sync_state_text(SyncState state) noexcept;
// The state whose stored text is exactly text, case included; nothing otherwise.
std::optional<SyncState> parse_sync_state(std::string_view text) noexcept;

// The user's choice about cross-machine sync and when the offer was last made. Timestamps
// are plain texts and never parsed here.
struct SyncSettings {
    SyncState state = SyncState::Unset;
    std::optional<std::string> remote_url;
    std::optional<std::string> last_prompted_ts;
    std::optional<std::string> remind_after_ts;
    std::optional<std::string> acked_ts;
    std::uint32_t consecutive_failures = 0;
    std::uint32_t recovered_aborts = 0;
    std::optional<std::string> last_failure_ts;
    std::optional<std::string> last_failure_reason;
    std::optional<std::string> next_retry_after_ts;

    friend bool operator==(const SyncSettings&, const SyncSettings&) = default;
};

// The record stored under "sync" in the settings file; the default record when the file is
// missing, unreadable, not UTF-8, not JSON or wrongly shaped, or when a text of the record
// holds an unpaired surrogate escape: no file content makes it fail. Resolving the home may
// raise qor::FatalError, as for every call here.
SyncSettings load_sync_settings();

// Stores settings under "sync" in the settings file, replaced in one step so that a reader or
// a crash sees the whole old or the whole new file. Every other member of a file that is JSON
// by RFC 8259 keeps its place and its value exactly; a file that is not a JSON object is
// replaced. Through symbolic links the file at their end is replaced and the links stay; a
// link to a directory fails with is_a_directory, and a
// dangling link whose directory is missing with the system's error, nothing changed. Returns
// the write's error, or an empty error code on success; errc::illegal_byte_sequence, with
// nothing written, when a text of settings is not valid UTF-8.
[[nodiscard]] std::error_code save_sync_settings(const SyncSettings& settings);

}  // namespace qor
