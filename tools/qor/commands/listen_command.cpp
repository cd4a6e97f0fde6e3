#include "commands/listen_command.h"

#ifndef _WIN32
#include <poll.h>
#include <unistd.h>
#endif

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>

#include <qor/agent_listener.h>
#include <qor/spool_repair.h>
#include <qor/spool.h>
#include <qor/sync_prompt.h>

#include "base/time_text.h"
#include "commands/count_option.h"
#include "inspection/home_inspection.h"
#include "output/json_output.h"
#include "output/json_text.h"
#include "output/text_table.h"
#include "process/stop_signals.h"
#include "stores/store_reading.h"

namespace qor::cli {
namespace {

using Clock = std::chrono::steady_clock;

// How long one wait lasts at most, so that a stop request is seen soon after it came.
constexpr std::chrono::milliseconds SIGNAL_LOOK{100};

// The listener's host and port for an --address text; nothing for anything but 127.0.0.1 or
// [::1] (the two hosts a listener binds).
std::optional<ListenerOptions> listener_options(const std::string& address_text) {
    ListenerOptions options;
    if (address_text.empty()) return options;
    const std::optional<platform::SocketAddress> address = parse_socket_address(address_text);
    if (!address || address->scope_id != 0) return std::nullopt;
    platform::SocketAddress v4_loopback;
    v4_loopback.bytes[0] = 127;
    v4_loopback.bytes[3] = 1;
    v4_loopback.port = address->port;
    platform::SocketAddress v6_loopback;
    v6_loopback.family = platform::SocketAddress::Family::V6;
    v6_loopback.bytes[15] = 1;
    v6_loopback.port = address->port;
    if (*address == v4_loopback) options.host = ListenerOptions::Host::V4Loopback;
    else if (*address == v6_loopback) options.host = ListenerOptions::Host::V6Loopback;
    else return std::nullopt;
    options.port = address->port;
    return options;
}


std::optional<double> seconds_of(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(seconds)) return std::nullopt;
    return seconds;
}

std::string sender_text(const std::string& from_id) { return from_id.empty() ? "\"\"" : printable(from_id); }

// One line, whatever the texts hold: escaped as the spool listing escapes, never cut.
void write_message(std::ostream& out, const InboxMessage& message) {
    out << to_string(message.route);
    if (message.spool_id) out << " #" << *message.spool_id;
    if (message.created_at) out << ' ' << stored_time_text(*message.created_at);
    out << " from " << sender_text(message.from_id) << ": " << printable(message.body) << '\n';
}

void write_message_json(std::ostream& out, const InboxMessage& message) {
    Json json = Json::object();
    json["route"] = std::string(to_string(message.route));
    put_text(json, "from_id", message.from_id);
    put_text(json, "body", message.body);
    json["id"] = message.spool_id ? Json(*message.spool_id) : Json(nullptr);
    json["created_at"] = message.created_at ? Json(*message.created_at) : Json(nullptr);
    out << json.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
}

// True when standard output is a pipe (or a terminal, a socket) whose other end has gone: the
// reader died. A write would fail too, but only once a message comes, and until then the agent
// would stay registered with nobody reading; this notices it while the agent waits. A file
// never reports so. POSIX only: on Windows a write's failure is what tells.
bool output_has_no_reader(const Context& context) {
#ifdef _WIN32
    static_cast<void>(context);
    return false;
#else
    if (&context.out != &std::cout) return false;
    // No events asked for: the system reports an error or a hang-up whatever is asked.
    pollfd output{STDOUT_FILENO, 0, 0};
    return ::poll(&output, 1, 0) == 1 && (output.revents & (POLLERR | POLLHUP)) != 0;
#endif
}

}  // namespace

void add_listen_options(CLI::App& listen, ListenRequest& request) {
    listen.add_option("OWL", request.owl_id, "The agent's id")->required();
    listen
        .add_option("--address", request.address,
                    "Listen on 127.0.0.1:PORT or [::1]:PORT (port 0: any free one; default 127.0.0.1:0)")
        ->type_name("HOST:PORT")
        ->check(CLI::Validator(
            [](const std::string& text) {
                return listener_options(text) ? std::string()
                                              : "not a loopback address to listen on: 127.0.0.1:PORT or [::1]:PORT";
            },
            ""));
    listen.add_option("--count", request.count, "Stop after N messages")
        ->type_name("N")
        ->check(CLI::Validator(
            [](const std::string& text) { return positive_count(text) ? "" : "not a whole number of at least 1"; }, ""));
    listen.add_option("--timeout", request.timeout_seconds, "Stop after SECONDS (a fraction allowed)")
        ->type_name("SECONDS")
        ->check(CLI::Validator(
            [](const std::string& text) { return seconds_of(text) ? "" : "not a number of seconds, 0 or more"; }, ""));
    listen.add_flag("--json", request.json, "Print one JSON object per line instead of the human form");
    listen.add_flag("--manual-ack", request.manual_ack,
                    "Leave every message waiting in the spool until `qor spool ack OWL ID`, for a reader that "
                    "must lose nothing");
    listen.add_flag("--refuse-unknown-peers", request.refuse_unknown_peers,
                    "Also refuse connections whose owner the system cannot tell (a writer that closed before it "
                    "was looked at): no other user can reach OWL, but the frames of senders that close right after "
                    "their frame are then lost; for homes where every sender waits for its receipt, as qor's do");
}

Exit run_listen(const Context& context, const ListenRequest& request) {
    if (const Result<Perch, std::string> agent = agent_perch(context, request.owl_id); !agent)
        return fail(context, agent.error());
    // The option's check admitted only addresses this gives options for.
    std::optional<ListenerOptions> options = listener_options(request.address);
    if (!options) return fail(context, "cannot listen on " + printable(request.address));
    options->refuse_unknown_peers = request.refuse_unknown_peers;

    const StopSignals signals;
    std::optional<Clock::time_point> deadline;
    if (request.timeout_seconds >= 0)
        deadline = Clock::now() +
                   std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(request.timeout_seconds));

    // The home of this moment, which the listener resolves the same way and creates when missing.
    const Home home = run_home_of(context);
    ListenerResult<Inbox> opened = Inbox::open(request.owl_id, *options);
    if (!opened)
        return fail(context, "cannot listen as " + printable(request.owl_id) + ": " + opened.error().describe());
    Inbox& inbox = opened.value();
    // Where the agent can be reached, and in which home, since the port is chosen here and the
    // home may just have been created.
    context.err << "qor: listening as " << printable(request.owl_id) << " at " << inbox.address() << " (home "
                << printable(path_text(home.dir())) << ")\n";
    context.err.flush();

    std::optional<std::string> failure;
    for (std::uint64_t printed = 0; request.count == 0 || printed < request.count;) {
        if (signals.stopped()) break;
        if (output_has_no_reader(context)) {
            failure = "standard output has no reader any more";
            break;
        }
        const Clock::time_point now = Clock::now();
        if (deadline && now >= *deadline) break;
        const Clock::duration wait = deadline ? std::min<Clock::duration>(*deadline - now, SIGNAL_LOOK) : SIGNAL_LOOK;
        ListenerResult<std::optional<InboxMessage>> message = inbox.next(
            std::chrono::ceil<std::chrono::milliseconds>(wait));
        if (!message) {
            // A newer listener of the agent took over: this one's part is done, nothing lost.
            if (message.error().kind == ListenerError::Kind::Superseded) {
                note(context, message.error().describe());
                break;
            }
            // A broken spool is reported and the listening goes on: the live messages keep coming.
            if (message.error().store_error && is_broken_spool_error(*message.error().store_error)) {
                note(context, "cannot read the spool of " + printable(request.owl_id) + ": " +
                                  message.error().describe());
                continue;
            }
            failure = "cannot receive as " + printable(request.owl_id) + ": " + message.error().describe();
            break;
        }
        if (!message.value()) continue;
        if (request.json) write_message_json(context.out, *message.value());
        else write_message(context.out, *message.value());
        // Each message is seen as it comes, also through a pipe.
        context.out.flush();
        // A message whose line did not go out stays waiting for the next listener.
        if (!context.out) {
            failure = "cannot write to standard output";
            break;
        }
        ++printed;
        if (!request.manual_ack && message.value()->spool_id) {
            const std::int64_t id = *message.value()->spool_id;
            if (ListenerResult<std::uint64_t> acked = inbox.ack(std::span<const std::int64_t>(&id, 1)); !acked) {
                failure = "cannot ack message #" + std::to_string(id) + ": " + acked.error().describe();
                break;
            }
        }
    }
    // Whatever came but was not printed stays in the spool.
    if (ListenerResult<> closed = inbox.close(); !closed && !failure)
        failure = "cannot close the listener of " + printable(request.owl_id) + ": " + closed.error().describe();
    if (failure) return fail(context, *failure);
    return Exit::Success;
}

}  // namespace qor::cli
