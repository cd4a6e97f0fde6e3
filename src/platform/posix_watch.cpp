// The directory watch as an inotify descriptor watching one directory. Elsewhere than on Linux
// there is no watch, and callers look for themselves.
#include <poll.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/native.h"
#include "platform/platform.h"

namespace qor::platform {

#ifdef __linux__

Result<DirectoryWatch, std::error_code> DirectoryWatch::create(const std::filesystem::path& dir,
                                                              std::string_view name) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return Failure{last_error()};
    DirectoryWatch watch(fd, std::string(name));
    // IN_ONLYDIR: a link or a file at the directory's name is refused rather than watched.
    if (::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR) < 0)
        return Failure{last_error()};
    return watch;
}

namespace {

// Reads every queued event; true when one of them names name (or the queue overflowed, which
// may have dropped one that did).
bool drain_for(int fd, const std::string& name) noexcept {
    alignas(inotify_event) std::array<char, 4096> buffer;
    bool named = false;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return named;
        for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
            inotify_event event;
            std::memcpy(&event, buffer.data() + at, sizeof event);
            const char* event_name = buffer.data() + at + sizeof(inotify_event);
            if ((event.mask & IN_Q_OVERFLOW) != 0) named = true;
            if (event.len > 0 && name == std::string_view(event_name, ::strnlen(event_name, event.len))) named = true;
            at += sizeof(inotify_event) + event.len;
        }
    }
}

}  // namespace

DirectoryWatch::Wake DirectoryWatch::wait(std::chrono::milliseconds timeout, const WakeSignal& interrupt) noexcept {
    const auto deadline = std::chrono::steady_clock::now() + std::max(timeout, std::chrono::milliseconds::zero());
    for (;;) {
        std::array<pollfd, 2> entries{{{static_cast<int>(native_), POLLIN, 0},
                                       {static_cast<int>(interrupt.native()), POLLIN, 0}}};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const auto budget = std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, std::numeric_limits<int>::max());
        const int ready = ::poll(entries.data(), interrupt.native() >= 0 ? 2 : 1, static_cast<int>(budget));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return Wake::TimedOut;
        if ((entries[1].revents & POLLIN) != 0) return Wake::Interrupted;
        // Events for other names (the spool's own files) are read and waited past.
        if (entries[0].revents != 0 && drain_for(static_cast<int>(native_), name_)) return Wake::Changed;
        if ((entries[0].revents & (POLLERR | POLLNVAL)) != 0) return Wake::TimedOut;
        if (std::chrono::steady_clock::now() >= deadline) return Wake::TimedOut;
    }
}

#else

Result<DirectoryWatch, std::error_code> DirectoryWatch::create(const std::filesystem::path&, std::string_view) {
    return Failure{std::make_error_code(std::errc::function_not_supported)};
}

DirectoryWatch::Wake DirectoryWatch::wait(std::chrono::milliseconds timeout, const WakeSignal& interrupt) noexcept {
    return interrupt.wait(timeout) ? Wake::Interrupted : Wake::TimedOut;
}

#endif

void DirectoryWatch::release() noexcept {
    if (native_ >= 0) ::close(static_cast<int>(native_));
    native_ = -1;
}

}  // namespace qor::platform
