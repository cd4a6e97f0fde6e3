// The file-system calls of platform.h that read alike on every platform: the existence test,
// the walk of create_directories over the platform's own steps, and the names of
// replace_file's temporary files (file_system_internal.h).
#include <vector>

#include "platform/file_system_internal.h"
#include "platform/platform.h"

namespace qor::platform {

bool path_exists(const std::filesystem::path& path) noexcept {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::status(long_path_form(path), ignored));
}

// The same on both platforms: each resolves and replaces in its own way.
Result<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view content) {
    auto file = ResolvedFile::resolve(path);
    if (!file) return failure_of(std::move(file));
    return file->replace(content);
}

bool name_exists(const std::filesystem::path& path) noexcept {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(long_path_form(path), ignored));
}

Result<void, std::error_code> create_directories(const std::filesystem::path& path) {
    if (path.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
    // Collect the missing levels from the deepest up, then create them top down. A root
    // (/, C:\, \\server\share\) is never created, only found or not.
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path level = path; !level.empty(); level = level.parent_path()) {
        auto found = find_directory(level);
        if (found) break;
        if (!means_missing(found.error()) || !level.has_relative_path()) return found;
        missing.push_back(level);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (auto made = make_directory(*it); !made) return made;
    }
    return {};
}

TemporaryNames temporary_names_for(const std::filesystem::path& target) {
    TemporaryNames names;
    names.directory = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    // Appended in steps: g++ 12 at -O3 warns falsely (-Wrestrict) about a chained operator+.
    std::filesystem::path prefix(".");
    prefix += target.filename();
    prefix += ".tmp-";
    names.prefix = prefix.native();
    return names;
}

}  // namespace qor::platform
