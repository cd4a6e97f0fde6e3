/*
 * Looks at paths and directories while keeping "nothing there" apart from "could not look". The
 * directory checks build on the type lookup, and the stricter one also tries to open the listing.
 * Errors come back as values, and paths go to the system in their long form.
 */
#include "stores/path_look.h"

#include <algorithm>

#include "inspection/home_inspection.h"

namespace qor::cli {

Result<std::filesystem::file_type, std::error_code> path_type(const std::filesystem::path& path) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(platform::long_path_form(path), error);
    // status sets the error also for a path that is not there, and types that as not_found.
    if (status.type() == std::filesystem::file_type::not_found) return std::filesystem::file_type::not_found;
    // With not_found already handled, an error left here means the look itself failed, such as a
    // denied search permission on the way.
    if (error) return Failure{error};
    return status.type();
}

DirectoryLook look_at_directory(const std::filesystem::path& path) {
    const Result<std::filesystem::file_type, std::error_code> type = path_type(path);
    if (!type) return {DirectoryState::Unreadable, type.error()};
    if (type.value() == std::filesystem::file_type::not_found) return {DirectoryState::Missing, {}};
    if (type.value() != std::filesystem::file_type::directory) return {DirectoryState::NotADirectory, {}};
    return {DirectoryState::Directory, {}};
}

DirectoryLook look_at_listed_directory(const std::filesystem::path& path) {
    const DirectoryLook look = look_at_directory(path);
    if (look.state != DirectoryState::Directory) return look;
    std::error_code error;
    // The iterator is built only to see whether the directory opens; no entry is read from it.
    const std::filesystem::directory_iterator entries(platform::long_path_form(path), error);
    if (error) return {DirectoryState::Unreadable, error};
    return look;
}

// An error partway through discards the names gathered so far, so a caller never takes a partial
// list for a whole one. Sorting is needed because directory iteration has no specified order.
Result<std::vector<std::filesystem::path>, std::error_code> list_directory(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> entries;
    std::error_code error;
    // Listed in the long form that a path past MAX_PATH needs on Windows, named as given.
    for (std::filesystem::directory_iterator it(platform::long_path_form(dir), error), end; !error && it != end;
         it.increment(error))
        entries.push_back(dir / it->path().filename());
    if (error) return Failure{error};
    std::sort(entries.begin(), entries.end());
    return entries;
}

}  // namespace qor::cli
