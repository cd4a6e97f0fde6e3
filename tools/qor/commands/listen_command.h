// qor listen: an agent's inbox run from the shell. It registers the agent, takes what waits in
// its spool, then prints each message as it arrives, until the count is reached, the time
// runs out, it is asked to stop (stop_signals.h) or its output has no reader any more; it
// unregisters on every way out.
#pragma once

#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>

#include "commands/commands.h"

namespace qor::cli {

inline constexpr const char* LISTEN_SUMMARY = "Listen as OWL and print the messages that come, live or spooled";
inline constexpr const char* LISTEN_DETAILS =
    "Register OWL with a loopback address, say on standard error where it listens (qor: listening as OWL at "
    "ADDRESS (home DIR)), then print each message of its spool as it comes, what waited first, one line "
    "each (--json: one object per line with route, from_id, body, id and created_at). A live message is "
    "committed to the spool before its sender is told it arrived. Each message is acked (marked "
    "delivered) only once its line is written and flushed; with --manual-ack none is, and each waits "
    "until `qor spool ack`. Ends when --count messages were printed or --timeout seconds have passed "
    "(exit 0), when a line cannot be written or the reader of its output has gone (exit 1), or on SIGINT "
    "or SIGTERM (on Windows Ctrl-C, Ctrl-Break or closing its console); then it unregisters OWL, takes "
    "the senders already connected, reads them for at most 2 s, and keeps in the spool of OWL whatever "
    "came but was not printed. A connection of another local user is closed unread; one whose writer "
    "closed it before it was looked at has no owner the system can tell, and is taken as senders that close "
    "right after their frame need, unless --refuse-unknown-peers (doc/security.md).";

struct ListenRequest {
    std::string owl_id;
    std::string address;          // empty: 127.0.0.1 with a free port
    std::uint64_t count = 0;      // 0: no count given
    double timeout_seconds = -1;  // below 0: no time limit given
    bool json = false;
    bool manual_ack = false;  // leave every message waiting until qor spool ack
    bool refuse_unknown_peers = false;  // ListenerOptions::refuse_unknown_peers
};

// Adds OWL and the options of qor listen to its subcommand. --address takes 127.0.0.1:PORT or
// [::1]:PORT only (any other address is a usage error); --count at least 1; --timeout at
// least 0.
void add_listen_options(CLI::App& listen, ListenRequest& request);

Exit run_listen(const Context& context, const ListenRequest& request);

}  // namespace qor::cli
