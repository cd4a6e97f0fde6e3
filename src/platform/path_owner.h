// Whether a file or directory is this user's own to rely on: made by this user (or the
// system's administrator) and changeable by no one else. Another local user who makes a
// directory first, or plants a link, could otherwise read and rewrite what is kept there.
//
// The rule, as OpenSSH applies it to the files it trusts: the owner is this user or root
// (Windows: this user, the Administrators group or SYSTEM), and neither the group nor others
// may write (POSIX: a group write is allowed when the group is this user's private one, with
// no other member). A symbolic link must itself be owned so, and the file it leads to is
// judged by the same rule. Windows reads the owner only; its access lists are not judged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <qor/result.h>

namespace qor::platform {

// Why path may not be relied on ("owned by uid 1001", "writable by others", "a link owned by
// uid 1001"), or nothing when it may, or when nothing has the name (a link that leads nowhere
// counts as nothing once the link itself passed). Fails with the system's error when the
// name cannot be looked up (a directory on the way that may not be searched).
Result<std::optional<std::string>, std::error_code> ownership_problem(const std::filesystem::path& path);

// The same judgement for a name that should be a directory, made in one look when it is a
// directory itself (no link): plain_directory set and the problem, if any. For anything else
// (nothing at the name, a link, a file), and on a system that cannot tell in one look,
// plain_directory is false and nothing is judged.
struct DirectoryOwnership {
    bool plain_directory = false;
    std::optional<std::string> problem;
};
Result<DirectoryOwnership, std::error_code> directory_ownership(const std::filesystem::path& path);

#ifdef _WIN32
// Who besides the file's owner, this user, SYSTEM and the Administrators group the access
// list of path lets read it: each by account name ("BUILTIN\\Users", "Everyone"), or as a SID
// string when the name cannot be found. "Everyone" alone when the file has no access list
// at all. Entries that deny, or that only pass to children, are not counted; the list is what
// may reach the file, for a report (POSIX reads the same from the mode bits). Fails with the
// system's error when the security descriptor cannot be read.
Result<std::vector<std::string>, std::error_code> readers_besides_owner(const std::filesystem::path& path);
#endif

}  // namespace qor::platform
