// Windows side of move_file_no_replace (platform.h).
#include "platform/win32_error.h"

#include "platform/platform.h"

namespace qor::platform {

Result<void, std::error_code> move_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING a taken name fails the move; without
    // MOVEFILE_COPY_ALLOWED it stays one rename on one volume.
    if (::MoveFileExW(from.c_str(), to.c_str(), 0)) return {};
    return Failure{system_error(::GetLastError())};
}

}  // namespace qor::platform
