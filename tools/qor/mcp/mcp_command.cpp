/*
 * Serves one MCP session from a single loop. A reader thread queues the lines of standard input;
 * the loop passes them to McpSession, lets tick() answer waits and announce mail, then blocks in
 * the inbox or, when the session is full, in the reader. Answers go back through a callback into
 * LineWriter. On the way out the reader goes first, then the session returns its mail, then the
 * inbox closes, whatever ended the loop.
 */
#include "mcp/mcp_command.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <qor/agent_listener.h>

#include "base/printable_text.h"
#include "mcp/binary_stdio.h"
#include "mcp/line_reader.h"
#include "mcp/mcp_session.h"
#include "process/stop_signals.h"

namespace qor::cli {
namespace {

using Clock = std::chrono::steady_clock;

// How long one wait of the loop lasts at most, so that a stop request is seen soon.
constexpr std::chrono::milliseconds SIGNAL_LOOK{100};

// Writes whole lines to standard output, flushed, and remembers a failure.
class LineWriter {
public:
    // After the first failure every later message is dropped, and the loop sees failed() and ends.
    void write(const Json& message) {
        if (failed_) return;
        const std::string line = rpc_line(message);
        // Flushed for each message, because standard output to a pipe is buffered and the host
        // would otherwise wait for an answer that is already written.
        failed_ = std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0;
    }
    bool failed() const noexcept { return failed_; }

private:
    bool failed_ = false;
};

// A CLI11 check: an empty string accepts the value, any other is the error shown. strtod must use
// up the whole text, so "10s" is refused, and isfinite turns away "nan" and "inf", which strtod
// accepts.
std::string check_seconds(const std::string& text) {
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    const bool fits = !text.empty() && end == text.c_str() + text.size() && std::isfinite(seconds) && seconds >= 0 &&
                      seconds <= 86400;
    return fits ? std::string() : "not a number of seconds from 0 to 86400";
}

}  // namespace

const char* const MCP_DETAILS =
    "Run an MCP server (protocol 2025-11-25, and 2025-06-18 for older hosts) on standard input and output "
    "for the agent OWL (--as, else QOR_OWL): one JSON-RPC message a line, logs on standard error. It opens "
    "the agent's inbox as qor listen does and offers the tools send, inbox, ack, wait and agents. A message "
    "read through inbox stays in the spool until ack. When the host listens for a wake (claude/channel, or "
    "a subscription to qor://inbox), new mail is announced: who and how many, never a body, at most once a "
    "cooldown. Ends at the end of input or on SIGTERM, closing the inbox so that nothing read is lost. See "
    "doc/mcp.md.";

// The options write into the caller's variables, which must outlive the parsing and keep their
// value when an option is absent. The defaults named in the help texts are therefore those of
// McpRequest and have to change with it.
void add_wake_options(CLI::App& command, double& cooldown_seconds, std::uint32_t& sender_cap) {
    command.add_option("--cooldown", cooldown_seconds, "After an announcement, none for SECONDS (default 10)")
        ->type_name("SECONDS")
        ->check(CLI::Validator(check_seconds, ""));
    command.add_option("--sender-cap", sender_cap,
                       "Announce one sender at most N times in a row while its mail goes unread (default 3)")
        ->type_name("N")
        ->check(CLI::Range(1u, 1000000u));
}

void add_mcp_options(CLI::App& mcp, McpRequest& request) {
    mcp.add_option("--as", request.owl_id, "The agent's id (default: QOR_OWL)")->type_name("OWL");
    mcp.add_flag("--channel", request.channel,
                 "Announce new mail as claude/channel notifications even when the client does not declare them");
    add_wake_options(mcp, request.cooldown_seconds, request.sender_cap);
    mcp.add_option("--send-limit", request.sends_per_minute,
                   "Let the send tool reach one recipient at most N times a minute (default 30)")
        ->type_name("N")
        ->check(CLI::Range(1u, 1000000u));
}

// The option wins over the environment. getenv gives null for an unset variable, which must not
// reach the std::string constructor.
std::string agent_id_of(const std::string& option) {
    if (!option.empty()) return option;
    const char* from_environment = std::getenv("QOR_OWL");
    return from_environment ? std::string(from_environment) : std::string();
}

Exit run_mcp(const Context& context, const McpRequest& request) {
    const std::string owl_id = agent_id_of(request.owl_id);
    if (owl_id.empty()) return fail(context, "name the agent: --as OWL, or QOR_OWL in the environment");
    const Result<Perch, std::string> perch = agent_perch(context, owl_id);
    if (!perch) return fail(context, perch.error());
    use_binary_stdio();
    const StopSignals signals;

    // The inbox closes as qor listen's does: no grace, what is connected read for at most 2 s.
    ListenerResult<Inbox> opened = Inbox::open(owl_id);
    if (!opened) return fail(context, "cannot open the inbox of " + printable_text(owl_id) + ": " + opened.error().describe());
    Inbox& inbox = opened.value();
    // Goes to the error stream, as standard output carries nothing but JSON-RPC messages.
    context.err << "qor: mcp serving " << printable_text(owl_id) << " at " << inbox.address() << '\n';
    context.err.flush();

    std::optional<WakeRecord> record;
    if (StoreResult<WakeRecord> wake_record = WakeRecord::open(perch.value()); wake_record)
        record.emplace(std::move(wake_record).value());
    else
        note(context, "no shared wake record (" + wake_record.error().describe() +
                          "): qor hook may announce mail this server announced too");

    McpSettings settings;
    settings.owl_id = owl_id;
    settings.channel = request.channel;
    // Fractions are kept to the millisecond: 2.5 becomes 2500.
    settings.wake.cooldown = std::chrono::milliseconds(std::llround(request.cooldown_seconds * 1000));
    settings.wake.sender_cap = request.sender_cap;
    settings.sends_per_minute = request.sends_per_minute;

    LineWriter writer;
    // The session keeps references to inbox and, through the callback, to writer, so both are
    // declared before it.
    McpSession session(settings, inbox, std::move(record), [&writer](const Json& message) { writer.write(message); });
    // Set instead of returning from inside the loop, so that finish() and close() run after an
    // error too.
    std::optional<std::string> failure;
    {
        LineReader reader([&inbox] { inbox.wake(); });
        for (;;) {
            for (InputLine& line : reader.take()) {
                if (line.too_long) {
                    // The line was not kept, so its request id is unknown and the answer carries a
                    // null id.
                    writer.write(rpc_error(nullptr, RpcCode::InvalidRequest,
                                           "a message longer than " + std::to_string(LONGEST_LINE) + " bytes"));
                    continue;
                }
                session.handle_line(line.text);
            }
            // Looked at after the queued lines were handled, so requests sent just before the end
            // of input still get their turn.
            if (reader.ended() || signals.stopped() || writer.failed()) break;
            const Clock::time_point now = Clock::now();
            const Clock::time_point next = session.tick(now);
            // Rounded up, so that 0.3 ms left waits 1 ms and does not spin at 0; a tick due in a
            // full second still waits only 100 ms.
            const auto wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(next - now),
                                         std::chrono::milliseconds(0), SIGNAL_LOOK);
            // With the session full, mail stays in the inbox. Input must still be served, since an
            // inbox or ack call is what makes room.
            if (!session.wants_mail()) {
                reader.wait_for(wait);
                continue;
            }
            // The reader's callback wakes this wait, so a new line need not sit out the timeout.
            ListenerResult<std::optional<InboxMessage>> message = inbox.next(wait);
            if (!message) {
                // Being superseded ends the loop with a note but is no failure; other errors set
                // the exit's message.
                if (message.error().kind == ListenerError::Kind::Superseded) {
                    note(context, message.error().describe());
                    break;
                }
                failure = "cannot receive as " + printable_text(owl_id) + ": " + message.error().describe();
                break;
            }
            if (message.value()) session.arrived(std::move(*message.value()));
        }
    }
    for (const StoreError& lost : session.finish())
        note(context, "a message without a spool row could not be spooled again and is lost: " + lost.describe());
    // A close error is reported only when nothing failed earlier, so the first cause is the one
    // shown.
    if (ListenerResult<> closed = inbox.close(); !closed && !failure)
        failure = "cannot close the inbox of " + printable_text(owl_id) + ": " + closed.error().describe();
    if (failure) return fail(context, *failure);
    return Exit::Success;
}

}  // namespace qor::cli
