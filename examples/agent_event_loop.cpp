// The agent of agent.cpp for a program with an event loop of its own (POSIX): the inbox's
// wait handle is one more descriptor in the loop's poll, and a stop request (Ctrl-C, SIGTERM)
// ends the wait at once. The signals are blocked except inside ppoll, so a request that comes
// between the flag's check and the wait is not missed: it ends the very next ppoll. While
// nothing comes the loop sleeps in ppoll, waking only when the inbox says a message may be
// there (at least once a second, for its look at the spool).
//
//     agent_event_loop OWL [COUNT]     handle COUNT messages at most (default: until stopped)
#include <poll.h>
#include <signal.h>

#include <qor/qor.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <span>
#include <string>

namespace {

// The one global a command may keep: set by the signal handler, read by the loop.
volatile std::sig_atomic_t stop_requested = 0;

extern "C" void request_stop(int) { stop_requested = 1; }

// Handles every message that is there now: true to go on, false when handling must stop
// (count reached, or an error said).
bool handle_what_is_there(qor::Inbox& inbox, long count, long& handled) {
    for (;;) {
        if (count != 0 && handled >= count) return false;
        qor::ListenerResult<std::optional<qor::InboxMessage>> message = inbox.next(std::chrono::milliseconds(0));
        if (!message) {
            std::cerr << "agent: " << message.error().describe() << '\n';
            return false;
        }
        if (!message.value()) return true;
        const qor::InboxMessage& got = *message.value();
        std::cout << qor::to_string(got.route) << " from " << got.from_id << ": " << got.body << std::endl;
        if (got.spool_id) {
            const std::int64_t id = *got.spool_id;
            if (qor::ListenerResult<std::uint64_t> acked = inbox.ack(std::span<const std::int64_t>(&id, 1)); !acked) {
                std::cerr << "agent: cannot ack #" << id << ": " << acked.error().describe() << '\n';
                return false;
            }
        }
        ++handled;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: agent_event_loop OWL [COUNT]\n";
        return 2;
    }
    const std::string owl = argv[1];
    const long count = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 0;

    // Blocked before the inbox starts its threads, which keep the mask: the requests then come
    // only where the loop waits.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigset_t waiting_mask;
    if (pthread_sigmask(SIG_BLOCK, &stops, &waiting_mask) != 0) return 1;
    sigdelset(&waiting_mask, SIGINT);
    sigdelset(&waiting_mask, SIGTERM);
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    try {
        qor::ListenerResult<qor::Inbox> opened = qor::Inbox::open(owl);
        if (!opened) {
            std::cerr << "agent: cannot open the inbox of " << owl << ": " << opened.error().describe() << '\n';
            return 1;
        }
        qor::Inbox& inbox = opened.value();
        std::cerr << "agent: " << owl << " listening at " << inbox.address() << '\n';

        long handled = 0;
        // What waited before the inbox opened is there at once.
        bool going = handle_what_is_there(inbox, count, handled);
        while (going && !stop_requested) {
            // The loop's other descriptors would sit beside this one.
            pollfd entries[] = {{static_cast<int>(inbox.wait_handle()), POLLIN, 0}};
            const int ready = ppoll(entries, 1, nullptr, &waiting_mask);
            if (ready < 0 && errno != EINTR) {
                std::cerr << "agent: ppoll: " << std::strerror(errno) << '\n';
                break;
            }
            if (ready > 0) going = handle_what_is_there(inbox, count, handled);
        }
        if (qor::ListenerResult<> closed = inbox.close(); !closed) {
            std::cerr << "agent: closing: " << closed.error().describe() << '\n';
            return 1;
        }
    } catch (const qor::FatalError& error) {
        std::cerr << "agent: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
