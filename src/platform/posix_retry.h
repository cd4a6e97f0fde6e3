// The one way POSIX system calls here survive a signal: a call that fails with EINTR did
// nothing and is made again. Calls bounded by a deadline (poll) judge EINTR themselves, so
// that a stream of signals cannot stretch their wait.
#pragma once

#include <cerrno>

namespace qor::platform {

// Calls call() until it returns anything but -1 with errno EINTR; returns that result, with
// errno as the last call left it.
template <class Call>
auto retry_on_eintr(Call&& call) -> decltype(call()) {
    for (;;) {
        const auto result = call();
        if (!(result == -1 && errno == EINTR)) return result;
    }
}

}  // namespace qor::platform
