// How qor listen is asked from outside to stop: on POSIX the signals SIGINT and SIGTERM, on
// Windows the console's Ctrl-C, Ctrl-Break and its closing. The handler only notes the
// request in the command's one flag, which the listen loop reads between its short waits;
// the loop then unregisters the agent and ends as it does at its time limit.
// posix_stop_signals.cpp and win32_stop_signals.cpp implement it; CMake builds one.
#pragma once

#include <memory>

namespace qor::cli {

// Catches the stop requests while it lives and gives back the earlier handling when it goes.
// One at a time: the flag is the process's one.
class StopSignals {
public:
    StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    ~StopSignals();

    // True once a stop was asked for since this object was made.
    bool stopped() const noexcept;

private:
    // The handling in place before, to restore (POSIX); nothing on Windows.
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

}  // namespace qor::cli
