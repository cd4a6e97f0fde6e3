// The Windows side's one way to a process's user: the SID in its access token. For the
// sources of this layer that tell whose a socket or a file is.
#pragma once

#include "platform/native.h"

#include <optional>
#include <vector>

#include "platform/win32_handle.h"

namespace qor::platform {

// The user SID of process (a handle with PROCESS_QUERY_LIMITED_INFORMATION), as bytes; nothing
// when its token cannot be read (another user's process, as a rule).
inline std::optional<std::vector<BYTE>> user_sid_of(HANDLE process) {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return std::nullopt;
    const UniqueHandle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    std::vector<BYTE> buffer(size);
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return std::nullopt;
    const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
    const DWORD length = ::GetLengthSid(sid);
    const auto* first = static_cast<const BYTE*>(sid);
    return std::vector<BYTE>(first, first + length);
}

// This process's user SID.
inline std::optional<std::vector<BYTE>> own_user_sid() { return user_sid_of(::GetCurrentProcess()); }

// True when sid (a valid SID) is the user that sid_bytes holds.
inline bool same_sid(PSID sid, const std::vector<BYTE>& sid_bytes) {
    return ::EqualSid(sid, const_cast<BYTE*>(sid_bytes.data())) != 0;
}

}  // namespace qor::platform
