#include "process/stop_signals.h"

#include <signal.h>

#include <csignal>

namespace qor::cli {
namespace {

// Set by the handler of SIGINT and SIGTERM, read by the loop: the one global of the command.
volatile std::sig_atomic_t stop_signal = 0;

extern "C" void note_stop_signal(int signal_number) { stop_signal = signal_number; }

}  // namespace

struct StopSignals::Saved {
    struct sigaction interrupt {};
    struct sigaction terminate {};
    struct sigaction broken_pipe {};
};

// Catches SIGINT and SIGTERM, and ignores SIGPIPE so that a closed output ends the loop
// through the stream's failure rather than killing the process while it is registered.
StopSignals::StopSignals() : saved_(std::make_unique<Saved>()) {
    stop_signal = 0;
    struct sigaction stop {};
    stop.sa_handler = note_stop_signal;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGINT, &stop, &saved_->interrupt);
    ::sigaction(SIGTERM, &stop, &saved_->terminate);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &saved_->broken_pipe);
}

StopSignals::~StopSignals() {
    ::sigaction(SIGINT, &saved_->interrupt, nullptr);
    ::sigaction(SIGTERM, &saved_->terminate, nullptr);
    ::sigaction(SIGPIPE, &saved_->broken_pipe, nullptr);
}

bool StopSignals::stopped() const noexcept { return stop_signal != 0; }

}  // namespace qor::cli
