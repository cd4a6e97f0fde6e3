// One MCP session of qor mcp: the lifecycle (initialize with its version negotiation, ping),
// the tools through which an agent sends, reads its inbox at least once, acks, waits and lists
// the agents, and the wake that tells a host which listens for one that mail has come. It
// reads lines and messages that its caller hands it and writes whole JSON-RPC lines through
// write; it starts no thread and never blocks on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <qor/agent_listener.h>

#include "mcp/json_rpc.h"
#include "mcp/send_guard.h"
#include "wake/wake_policy.h"
#include "wake/wake_record.h"

namespace qor::cli {

// The protocol versions qor mcp speaks, the newest first: it answers an initialize that asks
// for another with the newest.
inline constexpr std::string_view MCP_VERSIONS[] = {"2025-11-25", "2025-06-18", "2025-03-26"};

// The one resource, for clients that subscribe to be told of new mail.
inline constexpr std::string_view INBOX_RESOURCE = "qor://inbox";

// The longest a wait tool call waits, below the tool timeouts of the hosts.
inline constexpr std::chrono::seconds LONGEST_WAIT{50};

struct McpSettings {
    std::string owl_id;
    bool channel = false;  // announce through claude/channel even when the client does not declare it
    WakePolicy wake;
    std::uint32_t sends_per_minute = 30;  // per recipient
};

class McpSession {
public:
    using Clock = std::chrono::steady_clock;
    using Write = std::function<void(const Json&)>;

    // record: the agent's shared wake record; without one the wake keeps its state in memory.
    McpSession(McpSettings settings, Inbox& inbox, std::optional<WakeRecord> record, Write write);

    // Answers one line of input (or nothing, for a notification).
    void handle_line(std::string_view line);
    // A message that the inbox handed out, to be read through the tools.
    void arrived(InboxMessage message);
    // Whether the session takes more messages from the inbox now: it holds a bounded number.
    bool wants_mail() const noexcept;
    // Answers the wait calls whose mail came or whose time is up and announces new mail when
    // the wake allows it; when to call again at the latest.
    Clock::time_point tick(Clock::time_point now);
    // At the end: messages that have no row in the spool go back into it, so none is lost;
    // the spool's errors for those it refused again.
    std::vector<StoreError> finish();

private:
    struct Mail {
        std::int64_t key;  // the spool id, or a negative number for a message without a row
        InboxMessage message;
    };
    struct PendingWait {
        Json id;
        Clock::time_point deadline;
        std::size_t limit;
    };
    struct ToolAnswer {
        std::optional<Json> result;  // nothing: the call is answered later (a wait)
    };

    void handle_request(const RpcRequest& request);
    void handle_notification(const RpcNotification& notification);
    Json initialize(const Json& params);
    Json tool_list() const;
    // The result of tools/call, or an error to answer it with.
    std::variant<ToolAnswer, RpcRefusal> call_tool(const RpcRequest& request);

    // Each tool's structured result, or the text of a failure the agent can act on.
    using ToolResult = Result<Json, std::string>;
    ToolResult send_tool(const Json& arguments);
    ToolResult inbox_tool(const Json& arguments);
    ToolResult ack_tool(const Json& arguments);
    ToolResult agents_tool(const Json& arguments);
    // Nothing when the call waits for mail: tick() answers it.
    Result<std::optional<Json>, std::string> wait_tool(const Json& id, const Json& arguments);

    // Hands up to limit messages to the agent: the tool result's structured content.
    Json hand_out(std::size_t limit);
    std::vector<WaitingMail> waiting_mail() const;
    void change_record(const std::function<void(WakeState&)>& change);
    void announce();
    bool wake_wanted() const noexcept { return channel_ || subscribed_; }
    Json resource_state() const;

    McpSettings settings_;
    Inbox& inbox_;
    std::optional<WakeRecord> record_;
    WakeState memory_state_;  // when there is no record
    Write write_;
    SendGuard guard_;

    bool initialized_ = false;
    bool channel_ = false;
    bool subscribed_ = false;
    std::deque<Mail> mail_;                      // handed out by the inbox, not yet to the agent
    std::map<std::int64_t, std::string> given_;  // handed to the agent, not acked: id -> sender
    std::int64_t next_local_key_ = -1;
    std::vector<PendingWait> waits_;
    bool wake_due_ = false;                          // mail came since the wake last looked
    std::optional<std::int64_t> hold_until_ms_;      // the cooldown's end, when mail is held
};

}  // namespace qor::cli
