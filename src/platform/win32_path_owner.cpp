// Windows side of path_owner.h: the owner in the file's security descriptor, which must be
// this user, the Administrators group or SYSTEM. A file system that keeps no owners (FAT, some
// network shares) answers none, and is taken as it is.
#include "platform/native.h"

#include <aclapi.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/path_owner.h"
#include "platform/win32_error.h"
#include "platform/win32_user.h"

namespace qor::platform {
namespace {

// Frees what GetNamedSecurityInfoW allocated.
class LocalMemory {
public:
    explicit LocalMemory(PSECURITY_DESCRIPTOR memory) noexcept : memory_(memory) {}
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;
    ~LocalMemory() {
        if (memory_) ::LocalFree(memory_);
    }

private:
    PSECURITY_DESCRIPTOR memory_;
};

}  // namespace

Result<std::optional<std::string>, std::error_code> ownership_problem(const std::filesystem::path& path) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD result = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                                 nullptr, nullptr, nullptr, &descriptor);
    const LocalMemory held(descriptor);
    if (is_missing_error(result)) return std::optional<std::string>{};
    if (result == ERROR_ACCESS_DENIED) return Failure{system_error(result)};
    if (result != ERROR_SUCCESS || owner == nullptr) return std::optional<std::string>{};
    if (::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || ::IsWellKnownSid(owner, WinLocalSystemSid))
        return std::optional<std::string>{};
    const std::optional<std::vector<BYTE>> ours = own_user_sid();
    if (!ours || same_sid(owner, *ours)) return std::optional<std::string>{};
    return std::optional<std::string>{"owned by another user"};
}

}  // namespace qor::platform
