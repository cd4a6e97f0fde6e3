#include "platform/private_file.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace qor::platform {

Result<PrivateCreate, std::error_code> create_private_file(const std::filesystem::path& path) {
    // CREATE_NEW is the exclusive create; sharing everything keeps it out of the way of a
    // process that opens the file at the same moment.
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return PrivateCreate::Existed;
        return Failure{std::error_code(static_cast<int>(error), std::system_category())};
    }
    if (!::CloseHandle(file))
        return Failure{std::error_code(static_cast<int>(::GetLastError()), std::system_category())};
    return PrivateCreate::Created;
}

}  // namespace qor::platform
