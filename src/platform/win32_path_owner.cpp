// Windows side of path_owner.h: the owner in the file's security descriptor, which must be
// this user, the Administrators group or SYSTEM. A file system that keeps no owners (FAT, some
// network shares) answers none, and is taken as it is.
#include "platform/native.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>

#include <optional>
#include <string>
#include <vector>

#include "platform/path_owner.h"
#include "platform/win32_access_list.h"
#include "platform/platform.h"
#include "platform/win32_error.h"
#include "platform/win32_text.h"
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

// The account name of sid ("DOMAIN\\name", or the name alone for a well-known one), else its
// SID string.
std::string account_name(PSID sid) {
    wchar_t name[256];
    wchar_t domain[256];
    DWORD name_size = 256;
    DWORD domain_size = 256;
    SID_NAME_USE use{};
    if (::LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
        const std::wstring full = domain[0] != L'\0' ? std::wstring(domain) + L"\\" + name : std::wstring(name);
        bool valid = true;
        return wtf8_from_wide(full, valid);
    }
    wchar_t* sid_text = nullptr;
    if (::ConvertSidToStringSidW(sid, &sid_text)) {
        bool valid = true;
        std::string text = wtf8_from_wide(sid_text, valid);
        ::LocalFree(sid_text);
        return text;
    }
    return "an account whose name cannot be read";
}

// The rights that read a file's content, as an access list may grant them.
constexpr ACCESS_MASK READ_RIGHTS = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED;

}  // namespace

std::vector<std::string> readers_in_access_list(const ACL* acl, PSID owner) {
    if (acl == nullptr) return {"Everyone"};
    const std::optional<std::vector<BYTE>> ours = own_user_sid();
    std::vector<std::string> readers;
    for (DWORD index = 0; index < acl->AceCount; ++index) {
        void* entry = nullptr;
        if (!::GetAce(const_cast<ACL*>(acl), index, &entry)) continue;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        if ((allowed->Mask & READ_RIGHTS) == 0) continue;
        const PSID trustee = &allowed->SidStart;
        if ((owner != nullptr && ::EqualSid(trustee, owner)) || (ours && same_sid(trustee, *ours)) ||
            ::IsWellKnownSid(trustee, WinLocalSystemSid) || ::IsWellKnownSid(trustee, WinBuiltinAdministratorsSid))
            continue;
        std::string name = account_name(trustee);
        if (std::find(readers.begin(), readers.end(), name) == readers.end()) readers.push_back(std::move(name));
    }
    return readers;
}

Result<std::vector<std::string>, std::error_code> readers_besides_owner(const std::filesystem::path& path) {
    PSID owner = nullptr;
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD result =
        ::GetNamedSecurityInfoW(long_path_form(path).c_str(), SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &acl,
                                nullptr, &descriptor);
    const LocalMemory held(descriptor);
    if (result != ERROR_SUCCESS) return Failure{system_error(result)};
    return readers_in_access_list(acl, owner);
}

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

Result<DirectoryOwnership, std::error_code> directory_ownership(const std::filesystem::path&) {
    // The owner's look is no cheaper for a directory here: the caller takes the two steps.
    return DirectoryOwnership{};
}

}  // namespace qor::platform
