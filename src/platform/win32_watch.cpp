// The directory watch as a change notification on one directory: it tells of any file created,
// renamed or written there, without names, so the waiter looks for itself.
#include "platform/native.h"

#include <algorithm>
#include <array>

#include "platform/platform.h"
#include "platform/win32_error.h"

namespace qor::platform {

Result<DirectoryWatch, std::error_code> DirectoryWatch::create(const std::filesystem::path& dir,
                                                              std::string_view name) {
    const HANDLE change = ::FindFirstChangeNotificationW(
        dir.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE);
    if (change == INVALID_HANDLE_VALUE) return Failure{last_error()};
    return DirectoryWatch(reinterpret_cast<std::intptr_t>(change), std::string(name));
}

DirectoryWatch::Wake DirectoryWatch::wait(std::chrono::milliseconds timeout, const WakeSignal& interrupt) noexcept {
    const auto budget = static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 0x7FFFFFFF));
    const HANDLE change = reinterpret_cast<HANDLE>(native_);
    const std::array<HANDLE, 2> handles{change, reinterpret_cast<HANDLE>(interrupt.native())};
    const DWORD count = interrupt.native() != -1 ? 2 : 1;
    const DWORD waited = ::WaitForMultipleObjects(count, handles.data(), FALSE, budget);
    if (waited == WAIT_OBJECT_0 + 1) return Wake::Interrupted;
    if (waited != WAIT_OBJECT_0) return Wake::TimedOut;
    // Arms the notification for the next change; one that fails leaves a handle that stays
    // signaled, which the caller's own looks make harmless.
    ::FindNextChangeNotification(change);
    return Wake::Changed;
}

void DirectoryWatch::release() noexcept {
    if (native_ != -1) ::FindCloseChangeNotification(reinterpret_cast<HANDLE>(native_));
    native_ = -1;
}

}  // namespace qor::platform
