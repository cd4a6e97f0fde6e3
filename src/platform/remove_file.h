// Removing a file by name that must be a plain file: the spool's marker. One source per
// platform (remove_file_posix.cpp, remove_file_win32.cpp); CMake compiles the one that fits.
#pragma once

#include <filesystem>
#include <system_error>

#include <qor/result.h>

namespace qor::platform {

// How remove_regular_file ended when it did not fail.
enum class FileRemoval {
    Removed,    // path named a regular file, and that name is gone
    Missing,    // nothing was there
    LeftAlone,  // something other than a regular file holds the name; it was not touched
};

// Removes the regular file at path without following a link at path: a symbolic link (dangling
// or not), a directory, a FIFO or a device there is left as it is. Fails with the system's
// error when the file is there but cannot be removed (access denied; on Windows also a file
// held open without delete sharing). On Windows a file that another process holds open with
// delete sharing is gone once that process closes it.
Result<FileRemoval, std::error_code> remove_regular_file(const std::filesystem::path& path);

}  // namespace qor::platform
