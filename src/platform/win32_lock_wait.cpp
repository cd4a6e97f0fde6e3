// Whether Windows grants a pending file lock (platform.h's pending_file_locks_are_granted).
#include "platform/native.h"

#include "platform/platform.h"

namespace qor::platform {

bool pending_file_locks_are_granted() noexcept {
    // The answer cannot change while the process runs. Probing the behaviour itself would
    // cost a temporary file and, under Wine, a wait to its timeout in every process; Wine's
    // ntdll names itself, and no Windows' does.
    static const bool granted = [] {
        const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll == nullptr || ::GetProcAddress(ntdll, "wine_get_version") == nullptr;
    }();
    return granted;
}

}  // namespace qor::platform
