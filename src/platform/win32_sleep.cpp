// The pause on Windows (platform.h's sleep_for): a high-resolution waitable timer where the
// system has one, else millisecond sleeps and yields up to the end.
#include "platform/native.h"

#include <chrono>

#include "platform/platform.h"
#include "platform/win32_handle.h"

namespace qor::platform {
namespace {

// Windows 10 1803 and later; older SDK headers do not name it.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
constexpr DWORD CREATE_WAITABLE_TIMER_HIGH_RESOLUTION = 0x00000002;
#endif

using Clock = std::chrono::steady_clock;

// A relative due time of at least duration, in the timer's 100 ns units.
LARGE_INTEGER relative_due_time(std::chrono::microseconds duration) {
    LARGE_INTEGER due{};
    due.QuadPart = -static_cast<LONGLONG>(duration.count()) * 10;
    return due;
}

bool sleep_on_precise_timer(std::chrono::microseconds duration) noexcept {
    // One timer per pause: a pause costs a few system calls, and no handle outlives it.
    UniqueHandle timer(::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                                TIMER_MODIFY_STATE | SYNCHRONIZE));
    if (!timer.valid()) return false;
    const LARGE_INTEGER due = relative_due_time(duration);
    if (!::SetWaitableTimer(timer.get(), &due, 0, nullptr, nullptr, FALSE)) return false;
    return ::WaitForSingleObject(timer.get(), INFINITE) == WAIT_OBJECT_0;
}

// Sleep(1) may last a whole timer tick, so it serves only while more than a tick is left; the
// rest is given away in yields, which return at once when nothing else wants the processor.
void sleep_then_yield(Clock::time_point end) noexcept {
    constexpr auto TICK = std::chrono::milliseconds(16);
    for (auto left = end - Clock::now(); left > Clock::duration::zero(); left = end - Clock::now()) {
        if (left > 2 * TICK)
            ::Sleep(static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(left - TICK).count()));
        else
            ::SwitchToThread();
    }
}

}  // namespace

SleepTimer sleep_for(std::chrono::microseconds duration) noexcept {
    if (duration.count() <= 0) return SleepTimer::Precise;
    const Clock::time_point end = Clock::now() + duration;
    if (sleep_on_precise_timer(duration)) {
        // The timer may fire a little early against this clock; the rest is yielded.
        sleep_then_yield(end);
        return SleepTimer::Precise;
    }
    sleep_then_yield(end);
    return SleepTimer::Fallback;
}

}  // namespace qor::platform
