// The wake signal as a non-blocking pipe: a byte in it is the raised flag.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "platform/native.h"
#include "platform/platform.h"

namespace qor::platform {

Result<WakeSignal, std::error_code> WakeSignal::create() {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return Failure{last_error()};
    return WakeSignal(ends[0], ends[1]);
}

void WakeSignal::raise() const noexcept {
    if (raise_end_ < 0) return;
    const char byte = 1;
    // A full pipe is raised already; an interrupted write is retried.
    while (::write(static_cast<int>(raise_end_), &byte, 1) < 0 && errno == EINTR) {
    }
}

bool WakeSignal::wait(std::chrono::milliseconds timeout) const noexcept {
    if (wait_end_ < 0) return false;
    pollfd entry{static_cast<int>(wait_end_), POLLIN, 0};
    const auto budget = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, std::numeric_limits<int>::max());
    const int ready = ::poll(&entry, 1, static_cast<int>(budget));
    if (ready <= 0) return false;
    char drained[64];
    while (::read(static_cast<int>(wait_end_), drained, sizeof drained) > 0) {
    }
    return true;
}

void WakeSignal::release() noexcept {
    if (wait_end_ >= 0) ::close(static_cast<int>(wait_end_));
    if (raise_end_ >= 0) ::close(static_cast<int>(raise_end_));
    wait_end_ = raise_end_ = -1;
}

}  // namespace qor::platform
