// Looking at a path without taking a failure to look for an answer: what the inspections use
// wherever "nothing there" leads to an empty listing, so that a path that cannot be looked at
// (no search permission on the way, a loop of links) is never reported as missing.
#pragma once

#include <filesystem>
#include <system_error>
#include <vector>

#include <qor/result.h>

namespace qor::cli {

// The type of what is at path, following links: file_type::not_found only when nothing is
// there (the path, or a directory on the way to it, does not exist); the system's error when
// it cannot be looked at.
Result<std::filesystem::file_type, std::error_code> path_type(const std::filesystem::path& path);

// How a directory of the home stood when it was looked at, without creating or changing
// anything.
enum class DirectoryState {
    Directory,
    Missing,        // nothing at the path
    NotADirectory,  // a file, or a link to one
    Unreadable,     // it cannot be looked at (see path_type), or, for look_at_listed_directory, listed
};

struct DirectoryLook {
    DirectoryState state = DirectoryState::Missing;
    std::error_code error;  // why it is Unreadable
};

DirectoryLook look_at_directory(const std::filesystem::path& path);

// The same, and a directory whose entries cannot be listed is Unreadable: for a directory that
// would look empty to every listing below it.
DirectoryLook look_at_listed_directory(const std::filesystem::path& path);

// The entries of dir (their full paths) in name order, or the error of listing it.
Result<std::vector<std::filesystem::path>, std::error_code> list_directory(const std::filesystem::path& dir);

}  // namespace qor::cli
