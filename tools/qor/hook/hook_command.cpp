#include "hook/hook_command.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include <qor/spool.h>

#include "base/printable_text.h"
#include "mcp/binary_stdio.h"
#include "mcp/mcp_command.h"
#include "output/json_output.h"
#include "wake/wake_record.h"

namespace qor::cli {
namespace {

// The waiting messages a hook looks at, at most: more than any announcement names.
constexpr std::size_t LOOKED_AT = 10000;

// The host's JSON for an announcement of text at event.
Json host_output(const std::string& event, const std::string& text) {
    Json output = Json::object();
    if (event == "claude-post-tool-use") {
        Json specific = Json::object();
        specific["hookEventName"] = "PostToolUse";
        specific["additionalContext"] = text;
        output["hookSpecificOutput"] = std::move(specific);
        return output;
    }
    // Claude Code's Stop and Codex's Stop: the turn goes on, with the reason as the next prompt.
    output["decision"] = "block";
    output["reason"] = text;
    return output;
}

// The host writes its event's JSON to standard input; it is read to its end so the host's
// write never fails, and not used: which event it is comes from the command line.
void drain_input() {
    if (stdin_is_terminal()) return;
    char buffer[64 * 1024];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
}

}  // namespace

const char* const HOOK_DETAILS =
    "For a host's hook point: EVENT is claude-post-tool-use (Claude Code's PostToolUse), claude-stop (Claude "
    "Code's Stop) or codex-stop (Codex's Stop). Looks at the spool of the agent (--as, else QOR_OWL) without "
    "changing it, and prints the host's JSON only when mail waits that was neither announced nor read, with "
    "the same cooldown and sender cap as qor mcp, whose record of announcements it shares; otherwise prints "
    "nothing. See doc/mcp.md for each host's configuration.";

void add_hook_options(CLI::App& hook, HookRequest& request) {
    hook.add_option("EVENT", request.event, "The host's hook point")
        ->required()
        ->check(CLI::IsMember({"claude-post-tool-use", "claude-stop", "codex-stop"}));
    hook.add_option("--as", request.owl_id, "The agent's id (default: QOR_OWL)")->type_name("OWL");
    add_wake_options(hook, request.cooldown_seconds, request.sender_cap);
}

Exit run_hook(const Context& context, const HookRequest& request) {
    const std::string owl_id = agent_id_of(request.owl_id);
    if (owl_id.empty()) return fail(context, "name the agent: --as OWL, or QOR_OWL in the environment");
    const Result<Perch, std::string> perch = agent_perch(context, owl_id);
    if (!perch) return fail(context, perch.error());
    use_binary_stdio();
    drain_input();

    const StoreResult<std::vector<SpoolMessage>> pending = spool_pending(owl_id, LOOKED_AT);
    if (!pending) return fail(context, "cannot read the spool of " + printable_text(owl_id) + ": " + pending.error().describe());
    // Nothing waits: nothing to say, and nothing is created.
    if (pending.value().empty()) return Exit::Success;

    std::vector<WaitingMail> waiting;
    waiting.reserve(pending.value().size());
    for (const SpoolMessage& message : pending.value()) waiting.push_back(WaitingMail{message.id, message.from_id});
    WakePolicy policy;
    policy.cooldown = std::chrono::milliseconds(std::llround(request.cooldown_seconds * 1000));
    policy.sender_cap = request.sender_cap;
    const std::int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();

    StoreResult<WakeRecord> record = WakeRecord::open(perch.value());
    if (!record) return fail(context, "cannot open the wake record of " + printable_text(owl_id) + ": " + record.error().describe());
    WakeDecision decision;
    if (StoreResult<> decided = record->update([&](WakeState& state) { decision = decide(state, waiting, now_ms, policy); });
        !decided)
        return fail(context, "cannot update the wake record of " + printable_text(owl_id) + ": " + decided.error().describe());
    if (!decision.announce) return Exit::Success;

    const std::string text = announcement_text(
        *decision.announce, owl_id,
        "Read them with the inbox tool of the qor MCP server (or qor spool list " + printable_text(owl_id) +
            "), and ack each id once it is handled.");
    context.out << host_output(request.event, text).dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
    context.out.flush();
    return context.out ? Exit::Success : fail(context, "cannot write to standard output");
}

}  // namespace qor::cli
