// What the file-system sources of this layer share, and nothing outside it includes: the
// steps of create_directories that differ between platforms (posix_file_system.cpp and
// win32_file_system.cpp implement them, file_system.cpp walks a path with them), and where
// replace_file puts its temporary files, alike on every platform (file_system.cpp).
#pragma once

#include <filesystem>
#include <system_error>

#include <qor/result.h>

namespace qor::platform {

// ---------------------------------------------------------------------------------------
// The steps of create_directories

// Success when path names a directory, following links. Fails with not_a_directory when
// something else is there, and with the system's error when the look-up fails.
Result<void, std::error_code> find_directory(const std::filesystem::path& path);

// True for the error of find_directory that means nothing is there at all.
bool means_missing(const std::error_code& error) noexcept;

// Creates the one directory path, whose parent exists, private to the user (0700 on POSIX).
// A directory that another thread or process makes there at the same moment counts as
// success.
Result<void, std::error_code> make_directory(const std::filesystem::path& path);

// ---------------------------------------------------------------------------------------
// The temporary files of replace_file

// Beside the target, named "." + the target's file name + ".tmp-" + a suffix of the
// platform's own.
struct TemporaryNames {
    // The target's directory ("." for a bare file name).
    std::filesystem::path directory;
    // The start of every temporary file's name, in the platform's native characters.
    std::filesystem::path::string_type prefix;
};

TemporaryNames temporary_names_for(const std::filesystem::path& target);

}  // namespace qor::platform
