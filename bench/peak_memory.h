// The peak-memory mode of the benchmark executable: one 64 MiB live frame sent, or received,
// in a process of its own, reporting how far the peak resident set rose above the level it
// had with the body already in memory.
#pragma once

#include <string_view>

namespace qor::bench {

// route is a sending one, "deliver_message" (the library) or "raw_send" (its floor), or a
// receiving one, "listener_receive" (AgentListener::receive of a frame that a plain socket
// sends from the body in memory) or "raw_receive" (its floor: a plain socket read into a
// buffer of the frame's length). Prints one JSON object on standard output and returns the
// process exit status: 0, 1 with a message on standard error when the transfer or the
// measurement failed, or 2 for an unknown route.
int run_peak_memory(std::string_view route);

}  // namespace qor::bench
