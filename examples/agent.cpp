// A small agent to copy: it opens its inbox, handles each message (here: prints it), acks it
// only once it is handled, and stops cleanly on Ctrl-C or SIGTERM, unregistering and leaving
// whatever it did not handle waiting in its spool for its next run.
//
//     agent OWL [COUNT]     handle COUNT messages at most (default: until stopped)
//
// Every message a sender was told went Live is committed to this agent's spool before the
// sender hears so, so killing this program at any moment loses none of them: what was handed
// out but not acked comes back at the next start.
#include <qor/qor.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <span>
#include <string>

namespace {

// The one global a command may keep: set by the signal handler, read by the loop.
volatile std::sig_atomic_t stop_requested = 0;

extern "C" void request_stop(int) { stop_requested = 1; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: agent OWL [COUNT]\n";
        return 2;
    }
    const std::string owl = argv[1];
    const long count = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 0;
    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);

    try {
        qor::ListenerResult<qor::Inbox> opened = qor::Inbox::open(owl);
        if (!opened) {
            std::cerr << "agent: cannot open the inbox of " << owl << ": " << opened.error().describe() << '\n';
            return 1;
        }
        qor::Inbox& inbox = opened.value();
        std::cerr << "agent: " << owl << " listening at " << inbox.address() << '\n';

        long handled = 0;
        while (!stop_requested && (count == 0 || handled < count)) {
            // A wait of a second, so that a stop request is seen within a second of coming,
            // while an idle agent wakes no more often than its inbox does anyway. A program
            // that must stop at once waits in an event loop of its own instead (the signal
            // ending the wait), as agent_event_loop.cpp shows.
            qor::ListenerResult<std::optional<qor::InboxMessage>> message = inbox.next(std::chrono::seconds(1));
            if (!message) {
                std::cerr << "agent: " << message.error().describe() << '\n';
                break;
            }
            if (!message.value()) continue;
            const qor::InboxMessage& got = *message.value();
            // The handling: whatever the agent does with a message, done before the ack.
            std::cout << qor::to_string(got.route) << " from " << got.from_id << ": " << got.body << std::endl;
            if (got.spool_id) {
                const std::int64_t id = *got.spool_id;
                if (qor::ListenerResult<std::uint64_t> acked = inbox.ack(std::span<const std::int64_t>(&id, 1));
                    !acked) {
                    std::cerr << "agent: cannot ack #" << id << ": " << acked.error().describe() << '\n';
                    break;
                }
            }
            ++handled;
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
