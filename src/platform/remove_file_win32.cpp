// Windows side of remove_file.h.
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/remove_file.h"

namespace qor::platform {
namespace {

std::error_code system_error(DWORD error) { return {static_cast<int>(error), std::system_category()}; }

bool is_missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

}  // namespace

Result<FileRemoval, std::error_code> remove_regular_file(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (is_missing(error)) return FileRemoval::Missing;
        return Failure{system_error(error)};
    }
    // A link is a reparse point; DeleteFileW would remove the link itself, which is not ours.
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0)
        return FileRemoval::LeftAlone;
    if (::DeleteFileW(path.c_str())) return FileRemoval::Removed;
    const DWORD error = ::GetLastError();
    if (is_missing(error)) return FileRemoval::Missing;
    return Failure{system_error(error)};
}

}  // namespace qor::platform
