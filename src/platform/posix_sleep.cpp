// The pause on POSIX: nanosleep, resumed after a signal until the whole time has passed.
#include <time.h>

#include <cerrno>

#include "platform/platform.h"

namespace qor::platform {

SleepTimer sleep_for(std::chrono::microseconds duration) noexcept {
    if (duration.count() <= 0) return SleepTimer::Precise;
    timespec left{};
    left.tv_sec = static_cast<time_t>(duration.count() / 1'000'000);
    left.tv_nsec = static_cast<long>(duration.count() % 1'000'000) * 1000;
    // Each interruption hands back what is left, so the loop ends once the time is used up.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return SleepTimer::Precise;
}

}  // namespace qor::platform
