#include "stop_signals.h"

#include "platform/native.h"

#include <atomic>

namespace qor::cli {
namespace {

// Where the command stands, as the control handler sees it.
enum StopState : int { Running, StopAsked, Finished };

// Set by the console's control handler, which runs on a thread of its own, and read by the
// listen loop: the one global of the command.
std::atomic<int> stop_state{Running};

// Windows ends the process as soon as the handler of a console's closing returns, so that
// handler holds on until the command has finished (unregistered the agent and closed), or at
// most this long; Windows itself gives a closing console's processes about 5 s anyway.
constexpr DWORD CLOSE_HOLD_MS = 10'000;
constexpr DWORD CLOSE_LOOK_MS = 20;

BOOL WINAPI note_stop_event(DWORD event) {
    int running = Running;
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT: stop_state.compare_exchange_strong(running, StopAsked); return TRUE;
        case CTRL_CLOSE_EVENT:
            stop_state.compare_exchange_strong(running, StopAsked);
            for (DWORD held = 0; stop_state != Finished && held < CLOSE_HOLD_MS; held += CLOSE_LOOK_MS)
                ::Sleep(CLOSE_LOOK_MS);
            return TRUE;
        default: return FALSE;  // log-off and shut-down concern services, not a console program
    }
}

}  // namespace

struct StopSignals::Saved {};

// A handler added to the process's list runs before the earlier ones, and removing it gives
// them back. A write to a closed pipe fails the stream, as POSIX's ignored SIGPIPE does.
StopSignals::StopSignals() {
    stop_state = Running;
    ::SetConsoleCtrlHandler(note_stop_event, TRUE);
}

// Finished first: a closing console's handler that is holding on lets go, and only then can
// the handler be removed (the system runs the handlers under the lock their list is changed
// under).
StopSignals::~StopSignals() {
    stop_state = Finished;
    ::SetConsoleCtrlHandler(note_stop_event, FALSE);
}

bool StopSignals::stopped() const noexcept { return stop_state != Running; }

}  // namespace qor::cli
