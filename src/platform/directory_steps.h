// The steps of create_directories that differ between platforms: posix.cpp and win32.cpp
// implement them, file_system.cpp walks a path with them.
#pragma once

#include <filesystem>
#include <system_error>

#include <qor/result.h>

namespace qor::platform {

// Success when path names a directory, following links. Fails with not_a_directory when
// something else is there, and with the system's error when the look-up fails.
Result<void, std::error_code> find_directory(const std::filesystem::path& path);

// True for the error of find_directory that means nothing is there at all.
bool means_missing(const std::error_code& error) noexcept;

// Creates the one directory path, whose parent exists, private to the user (0700 on POSIX).
// A directory that another thread or process makes there at the same moment counts as
// success.
Result<void, std::error_code> make_directory(const std::filesystem::path& path);

}  // namespace qor::platform
