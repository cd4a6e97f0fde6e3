// Windows side of remove_regular_file (platform.h).
#include "platform/win32_error.h"

#include "platform/platform.h"

namespace qor::platform {

Result<FileRemoval, std::error_code> remove_regular_file(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(long_path_form(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (is_missing_error(error)) return FileRemoval::Missing;
        return Failure{system_error(error)};
    }
    // A link is a reparse point; DeleteFileW would remove the link itself, which is not ours.
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0)
        return FileRemoval::LeftAlone;
    if (::DeleteFileW(long_path_form(path).c_str())) return FileRemoval::Removed;
    const DWORD error = ::GetLastError();
    if (is_missing_error(error)) return FileRemoval::Missing;
    return Failure{system_error(error)};
}

}  // namespace qor::platform
