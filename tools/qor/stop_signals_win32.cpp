#include "stop_signals.h"

#include "platform/windows_prelude.h"

#include <atomic>

namespace qor::cli {
namespace {

// Windows ends the process as soon as the handler of a console's closing returns. The
// handler holds on for this long, so that the listen loop, which sees the flag within its
// short wait, can unregister the agent and close; Windows itself gives a closing console's
// processes about 5 s before it ends them anyway.
constexpr DWORD CLOSE_HOLD_MS = 10'000;

// Set by the console's control handler, which runs on a thread of its own; read by the loop:
// the one global of the command.
std::atomic<bool> stop_requested{false};

BOOL WINAPI note_stop_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT: stop_requested = true; return TRUE;
        case CTRL_CLOSE_EVENT:
            stop_requested = true;
            // The process ends with the loop's return from main, which ends this thread too.
            ::Sleep(CLOSE_HOLD_MS);
            return TRUE;
        default: return FALSE;  // log-off and shut-down concern services, not a console program
    }
}

}  // namespace

struct StopSignals::Saved {};

// A handler added to the process's list runs before the earlier ones, and removing it gives
// them back. A write to a closed pipe fails the stream, as POSIX's ignored SIGPIPE does.
StopSignals::StopSignals() {
    stop_requested = false;
    ::SetConsoleCtrlHandler(note_stop_event, TRUE);
}

StopSignals::~StopSignals() { ::SetConsoleCtrlHandler(note_stop_event, FALSE); }

bool StopSignals::stopped() const noexcept { return stop_requested; }

}  // namespace qor::cli
