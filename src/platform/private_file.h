// Files that only their user may read and write, created exclusively: for the library's own
// databases, which SQLite would otherwise create with its default mode (0644 less the umask),
// readable by everyone who can reach the directory.
//
// Thread safety: may be called from any thread.
#pragma once

#include <filesystem>
#include <system_error>

#include <qor/result.h>

namespace qor::platform {

// How create_private_file ended when it did not fail.
enum class PrivateCreate {
    Created,  // path is a new, empty regular file, private to the user
    Existed,  // something already had the name (whoever made it, when, and whatever it is)
};

// Creates path as an empty regular file if nothing has that name yet, in one exclusive step:
// of several threads or processes that try at once, one creates it and the others find it
// there. POSIX: mode 0600 (less what the umask removes); a link at path, even a dangling one,
// counts as existing and is not followed. Windows: a new file that takes the security of its
// directory, as the library's directories do. What exists keeps its mode and content. Fails
// with the system's error (a missing directory, access denied, no descriptor free).
Result<PrivateCreate, std::error_code> create_private_file(const std::filesystem::path& path);

}  // namespace qor::platform
