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

#include <qor/result.h>

namespace qor::platform {

// Why path may not be relied on ("owned by uid 1001", "writable by others", "a link owned by
// uid 1001"), or nothing when it may, or when nothing has the name (a link that leads nowhere
// counts as nothing once the link itself passed). Fails with the system's error when the
// name cannot be looked up (a directory on the way that may not be searched).
Result<std::optional<std::string>, std::error_code> ownership_problem(const std::filesystem::path& path);

}  // namespace qor::platform
