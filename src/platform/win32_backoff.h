// The one back-off of the Windows side. Windows refuses some file operations for a moment
// while another process renames over the same file (a sharing violation, or access denied),
// where POSIX would let both go through; such refusals are retried a bounded number of times.
#pragma once

#include "platform/native.h"

#include <algorithm>
#include <chrono>

#include "platform/platform.h"

namespace qor::platform {

// About 0.7 s in all: 1, 2, 4 ... ms, at most 50 ms a pause, 20 attempts.
inline constexpr int BACKOFF_ATTEMPTS = 20;
inline constexpr DWORD BACKOFF_LONGEST_PAUSE_MS = 50;

// Calls attempt() until it returns true, pausing after each failure that transient(error)
// accepts, where error is GetLastError() right after the attempt. Returns ERROR_SUCCESS, or
// the error of the last attempt when it was not transient or the attempts ran out.
template <class Attempt, class Transient>
DWORD with_backoff(Attempt&& attempt, Transient&& transient) {
    DWORD pause_ms = 1;
    for (int tries = 1;; ++tries) {
        if (attempt()) return ERROR_SUCCESS;
        const DWORD error = ::GetLastError();
        if (!transient(error) || tries >= BACKOFF_ATTEMPTS) return error;
        // Not Sleep: its 1 and 2 ms would each last a whole timer tick, about 15.6 ms.
        sleep_for(std::chrono::milliseconds(pause_ms));
        pause_ms = std::min(pause_ms * 2, BACKOFF_LONGEST_PAUSE_MS);
    }
}

}  // namespace qor::platform
