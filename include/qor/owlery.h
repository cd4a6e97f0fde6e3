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
#include <utility>

#include <qor/result.h>

namespace qor {

// The fixed names under the home: home / "owlery" / ".registry", the perches in the owlery
// (a nested one under its parent's "nested" directory), each with its "spool.db" and its
// marker ".has-messages" and, while an inbox of the agent runs, its listener's mark
// ".listener", and home / "settings.json".
inline constexpr std::string_view OWLERY_DIR_NAME = "owlery";
inline constexpr std::string_view REGISTRY_FILE_NAME = ".registry";
inline constexpr std::string_view NESTED_DIR_NAME = "nested";
inline constexpr std::string_view SPOOL_FILE_NAME = "spool.db";
inline constexpr std::string_view HAS_MESSAGES_MARKER = ".has-messages";
inline constexpr std::string_view LISTENER_MARK_NAME = ".listener";
inline constexpr std::string_view SETTINGS_FILE_NAME = "settings.json";

// An agent id that cannot name one perch directory: which id it was ("agent id" or "parent
// id") and its text.
struct UnsafeAgentId {
    std::string_view role;
    std::string id;

    // One line such as: agent id "../x" is not a single safe path component. The id is
    // quoted as it is; StoreError::describe escapes control bytes when it carries this.
    std::string describe() const;
};

// The per-user home as a value: where it is, which rule chose it, and every fixed place
// under it. Making one looks at nothing and creates nothing; each public call of the library
// makes its own, so a change of the environment takes effect at the next call.
class Home {
public:
    // The home the environment names now: QOR_HOME when it is set, valid Unicode and not
    // empty; else LOCALAPPDATA / "qor", else USERPROFILE / "AppData" / "Local" / "qor" on
    // Windows, and XDG_DATA_HOME / "qor" (absolute only), else HOME / ".local" / "share" /
    // "qor" elsewhere. Raises qor::FatalError when no home can be determined.
    static Home resolve();

    const std::filesystem::path& dir() const noexcept { return dir_; }
    // The variable that chose the home: "QOR_HOME", "LOCALAPPDATA", "USERPROFILE",
    // "XDG_DATA_HOME" or "HOME".
    std::string_view source() const noexcept { return source_; }

    // home / "owlery", home / "owlery" / ".registry" and home / "settings.json".
    std::filesystem::path owlery() const;
    std::filesystem::path registry_file() const;
    std::filesystem::path settings_file() const;

    // Creates the home with its missing ancestors unless it exists; a path that exists is
    // kept even when it is not a directory. Raises qor::FatalError when the creation fails.
    void create() const;
    // The same for the home and then its owlery.
    void create_owlery() const;

private:
    Home(std::filesystem::path dir, std::string_view source, std::string_view create_failure) noexcept
        : dir_(std::move(dir)), source_(source), create_failure_(create_failure) {}

    std::filesystem::path dir_;
    std::string_view source_;
    std::string_view create_failure_;  // the fatal message when the home cannot be created
};

// The home directory, created with its missing ancestors when missing. A path that exists is
// returned as it is, even when it is not a directory.
std::filesystem::path home_dir();
// home / "owlery", created (with the home) when missing.
std::filesystem::path owlery_dir();

// The perch paths below always lie inside the owlery: an id that cannot name one directory
// there is refused with UnsafeAgentId (see Perch), and nothing is created for it, not even
// the home. Otherwise they create the home and owlery directories (raising their
// qor::FatalError), never the perch itself.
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

// Stores settings under "sync" in the settings file. For any file that is JSON by RFC 8259's
// grammar, every other top-level member keeps its position and its value, and its text where
// the written form could not carry the value (numbers beyond double or 64-bit range, strings
// with unpaired surrogate escapes). A file that is not empty and not a JSON object (not
// UTF-8, not JSON, a byte-order mark, another JSON value) is first kept whole, exclusively
// and private to the user, as "settings.json.unreadable-<UTC time as 20260131T091500Z>"
// beside the file replaced ("-1", "-2" ... added when that name is taken), and then replaced;
// when the copy cannot be made, the save fails with its error and the file stays. A file that
// is there but cannot be read (access denied, an I/O error) is not replaced: the save fails
// with the read's error.
//
// The file is replaced in one step, so a reader or a crash sees the whole old or the whole new
// file, with the old file's permissions and, on POSIX, its owner and group where the system
// lets the saver give them (always for root). When settings.json is a symbolic link, its
// links are followed once, and the file at their end is both the one read and the one
// replaced, in its own directory, whatever happens to the links meanwhile; the links stay. A
// link to a directory fails with is_a_directory, and a dangling link whose directory is
// missing with the system's error, nothing changed. Fails with errc::illegal_byte_sequence,
// with nothing written, when a text of settings is not valid UTF-8.
Result<void, std::error_code> save_sync_settings(const SyncSettings& settings);

}  // namespace qor
