// The agent side's own periods: how long a silent connection is waited on, and how often an
// inbox looks at its spool while it waits.
#pragma once

#include <chrono>

namespace qor {

// A connection is dropped when no byte has come on it for this long while the listener was
// waiting on it.
inline constexpr std::chrono::seconds LIVE_IDLE_LIMIT{5};

// How often an inbox looks at the spool's marker while it waits, and takes from the spool
// whether the marker is there or not (a sender killed between its commit and its marker, or a
// writer that never writes one, leaves a row without it).
inline constexpr std::chrono::milliseconds INBOX_MARKER_INTERVAL{100};
inline constexpr std::chrono::seconds INBOX_SPOOL_INTERVAL{1};

}  // namespace qor
