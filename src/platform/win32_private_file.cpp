// Windows side of create_private_file (platform.h): one exclusive create.
#include "platform/win32_error.h"

#include "platform/platform.h"

namespace qor::platform {

Result<PrivateCreate, std::error_code> create_private_file(const std::filesystem::path& path) {
    // CREATE_NEW is the exclusive create; sharing everything keeps it out of the way of a
    // process that opens the file at the same moment.
    const HANDLE file = ::CreateFileW(long_path_form(path).c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return PrivateCreate::Existed;
        return Failure{system_error(error)};
    }
    if (!::CloseHandle(file)) return Failure{last_error()};
    return PrivateCreate::Created;
}

}  // namespace qor::platform
