// The peak-memory mode of the benchmark executable: one 64 MiB live send in a process of its
// own, reporting how far the peak resident set rose above the level it had with the body
// already in memory.
#pragma once

#include <string_view>

namespace qor::bench {

// route is "deliver_message" (the library) or "raw_send" (the floor). Prints one JSON object
// on standard output and returns the process exit status: 0, or 1 with a message on
// standard error when the send or the measurement failed.
int run_peak_memory(std::string_view route);

}  // namespace qor::bench
