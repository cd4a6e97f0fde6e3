// The wake signal as a manual-reset event.
#include "platform/native.h"

#include <algorithm>

#include "platform/platform.h"
#include "platform/win32_error.h"

namespace qor::platform {

// One event handle in wait_end_ serves both raising and waiting; at -1, raise and release do
// nothing and wait returns false. The event stays set until a wait resets it, so raises before
// that count as one.
Result<WakeSignal, std::error_code> WakeSignal::create() {
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return Failure{last_error()};
    return WakeSignal(reinterpret_cast<std::intptr_t>(event), -1);
}

void WakeSignal::raise() const noexcept {
    if (wait_end_ != -1) ::SetEvent(reinterpret_cast<HANDLE>(wait_end_));
}

bool WakeSignal::wait(std::chrono::milliseconds timeout) const noexcept {
    if (wait_end_ == -1) return false;
    // A negative timeout becomes a poll, and the cap stays below INFINITE.
    const auto budget = static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 0x7FFFFFFF));
    const HANDLE event = reinterpret_cast<HANDLE>(wait_end_);
    if (::WaitForSingleObject(event, budget) != WAIT_OBJECT_0) return false;
    ::ResetEvent(event);
    return true;
}

void WakeSignal::release() noexcept {
    if (wait_end_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(wait_end_));
    // Clearing the handle keeps a second release from closing it again.
    wait_end_ = raise_end_ = -1;
}

}  // namespace qor::platform
