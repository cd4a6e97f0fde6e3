/*
 * Keeps the state of one MCP session and turns requests into answers. Mail enters through
 * arrived() into mail_, moves to given_ when it is handed to the agent, and leaves on ack.
 * handle_line() answers most requests directly, but a wait without mail is parked until tick()
 * answers it, and announcements also come only from tick(), so the caller must keep calling it.
 * Wake state is changed through change_record(), in the shared record or in memory. Nothing here
 * is locked: the methods belong on one thread.
 */
#include "mcp/mcp_session.h"

#include <algorithm>
#include <utility>

#include <qor/spool.h>
#include <qor/version.h>

#include "base/printable_text.h"

namespace qor::cli {
namespace {

// How many messages the session takes from the inbox ahead of the agent's reading.
constexpr std::size_t HELD_MESSAGES = 256;

constexpr const char* INSTRUCTIONS =
    "qor is the mailbox that agents on this machine share. You are the agent named in every "
    "announcement. send delivers a message to another agent; inbox hands you the messages that came "
    "(each stays in your mailbox until you ack its id, so nothing is lost if you stop before you "
    "have handled it); wait waits for mail; agents lists who is there.";

// Wall-clock milliseconds, the time base given to decide() and compared with hold_until_ms_.
// Deadlines of waits use the steady clock, and the two must not be mixed.
std::int64_t system_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Json text_content(std::string text) {
    Json block = Json::object();
    block["type"] = "text";
    block["text"] = std::move(text);
    return Json::array({std::move(block)});
}

}  // namespace

// guard_ reads the member settings_, not the parameter that was moved from, so settings_ has to
// stay declared before guard_.
McpSession::McpSession(McpSettings settings, Inbox& inbox, std::optional<WakeRecord> record, Write write)
    : settings_(std::move(settings)),
      inbox_(inbox),
      record_(std::move(record)),
      write_(std::move(write)),
      guard_(settings_.sends_per_minute) {
    // A new session is a new reader: what an earlier one was told or read and did not ack comes
    // back to this one, so it is news again.
    change_record([](WakeState& state) {
        state.announced.clear();
        state.handed.clear();
        state.consecutive.clear();
    });
}

// A refusal is answered with the id and code the parser gave it; notifications get no answer.
void McpSession::handle_line(std::string_view line) {
    RpcMessage message = read_rpc_message(line);
    if (auto* request = std::get_if<RpcRequest>(&message)) handle_request(*request);
    else if (auto* notification = std::get_if<RpcNotification>(&message)) handle_notification(*notification);
    else if (auto* refusal = std::get_if<RpcRefusal>(&message)) write_(rpc_error(refusal->id, refusal->code, refusal->message));
}

// ping works at any time, initialize once, and everything else only after it. Each request gets
// one answer here, except a wait that is left to tick().
void McpSession::handle_request(const RpcRequest& request) {
    const std::string& method = request.method;
    if (method == "ping") return write_(rpc_result(request.id, Json::object()));
    if (method == "initialize") {
        if (initialized_)
            return write_(rpc_error(request.id, RpcCode::InvalidRequest, "the session is initialized already"));
        // Checked before initialize(), which reads the version unguarded and marks the session
        // initialized; a refused client can thus try again.
        if (!request.params.is_object() || !request.params.contains("protocolVersion") ||
            !request.params["protocolVersion"].is_string())
            return write_(rpc_error(request.id, RpcCode::InvalidParams, "initialize needs a protocolVersion"));
        return write_(rpc_result(request.id, initialize(request.params)));
    }
    if (!initialized_)
        return write_(rpc_error(request.id, RpcCode::InvalidRequest, "not initialized: send initialize first"));
    if (method == "tools/list") return write_(rpc_result(request.id, tool_list()));
    if (method == "tools/call") {
        // A refusal becomes a JSON-RPC error, while a tool's own failure is a normal result with
        // isError set. An answer without a result is a parked wait, so nothing is written.
        std::variant<ToolAnswer, RpcRefusal> answer = call_tool(request);
        if (auto* refusal = std::get_if<RpcRefusal>(&answer))
            return write_(rpc_error(request.id, refusal->code, refusal->message));
        if (const std::optional<Json>& result = std::get<ToolAnswer>(answer).result) write_(rpc_result(request.id, *result));
        return;
    }
    if (method == "resources/list") {
        Json resource = Json::object();
        resource["uri"] = std::string(INBOX_RESOURCE);
        resource["name"] = "inbox";
        resource["description"] = "How many messages wait for this agent, and from whom (no bodies)";
        resource["mimeType"] = "application/json";
        Json result = Json::object();
        result["resources"] = Json::array({std::move(resource)});
        return write_(rpc_result(request.id, std::move(result)));
    }
    if (method == "resources/templates/list") {
        Json result = Json::object();
        result["resourceTemplates"] = Json::array();
        return write_(rpc_result(request.id, std::move(result)));
    }
    if (method == "resources/read" || method == "resources/subscribe" || method == "resources/unsubscribe") {
        // value() throws on anything but an object, hence the guard. A missing uri becomes null
        // and is refused like an unknown one.
        const Json uri = request.params.is_object() ? request.params.value("uri", Json(nullptr)) : Json(nullptr);
        if (uri != INBOX_RESOURCE)
            return write_(rpc_error(request.id, RpcCode::InvalidParams, "no such resource: the one resource is qor://inbox"));
        // Mail that came before any wake was wanted left wake_due_ set, so the next tick() after
        // subscribing considers it.
        if (method == "resources/subscribe") subscribed_ = true;
        if (method == "resources/unsubscribe") subscribed_ = false;
        if (method != "resources/read") return write_(rpc_result(request.id, Json::object()));
        Json content = Json::object();
        content["uri"] = std::string(INBOX_RESOURCE);
        content["mimeType"] = "application/json";
        content["text"] = resource_state().dump();
        Json result = Json::object();
        result["contents"] = Json::array({std::move(content)});
        return write_(rpc_result(request.id, std::move(result)));
    }
    write_(rpc_error(request.id, RpcCode::MethodNotFound, "no such method: " + printable_text(method)));
}

void McpSession::handle_notification(const RpcNotification& notification) {
    if (notification.method == "notifications/cancelled" && notification.params.is_object()) {
        const Json id = notification.params.value("requestId", Json(nullptr));
        // The cancelled call gets no answer. If the wait was answered already, nothing matches and
        // nothing happens.
        std::erase_if(waits_, [&](const PendingWait& wait) { return wait.id == id; });
    }
    // notifications/initialized and every other notification need nothing.
}

// A known version is echoed, so "2025-06-18" gets itself; an unknown one gets the first entry,
// "2025-11-25". The channel is on if the settings force it or the client lists the key, whatever
// its value.
Json McpSession::initialize(const Json& params) {
    initialized_ = true;
    const std::string asked = params["protocolVersion"].get<std::string>();
    std::string_view version = MCP_VERSIONS[0];
    for (const std::string_view spoken : MCP_VERSIONS)
        if (asked == spoken) version = spoken;
    channel_ = settings_.channel;
    if (const auto capabilities = params.find("capabilities"); capabilities != params.end() && capabilities->is_object())
        if (const auto experimental = capabilities->find("experimental");
            experimental != capabilities->end() && experimental->is_object())
            channel_ = channel_ || experimental->contains("claude/channel");

    Json result = Json::object();
    result["protocolVersion"] = std::string(version);
    Json server_capabilities = Json::object();
    server_capabilities["tools"] = Json::object({{"listChanged", false}});
    server_capabilities["resources"] = Json::object({{"subscribe", true}, {"listChanged", false}});
    server_capabilities["experimental"] = Json::object({{"claude/channel", Json::object()}});
    result["capabilities"] = std::move(server_capabilities);
    Json info = Json::object();
    info["name"] = "qor";
    info["version"] = QOR_VERSION_STRING;
    result["serverInfo"] = std::move(info);
    result["instructions"] = INSTRUCTIONS;
    return result;
}

// Messages without a row get the keys -1, -2 and so on, which keeps them apart in the wake state.
// The wake is only marked due, so one tick() decides for all that came before it.
void McpSession::arrived(InboxMessage message) {
    const std::int64_t key = message.spool_id ? *message.spool_id : next_local_key_--;
    mail_.push_back(Mail{key, std::move(message)});
    wake_due_ = true;
}

// Counts only mail not yet handed out; messages awaiting ack do not use up the room.
bool McpSession::wants_mail() const noexcept { return mail_.size() < HELD_MESSAGES; }

// The returned time is at most a second away. Waits are served before the wake, so what they hand
// out is noted as read before announce() decides.
McpSession::Clock::time_point McpSession::tick(Clock::time_point now) {
    Clock::time_point next = now + std::chrono::seconds(1);
    // Mail goes to the oldest waits first; a wait whose time is up is answered, with no
    // messages when none is left; the others go on waiting.
    for (auto wait = waits_.begin(); wait != waits_.end();) {
        // With 25 messages and two waits of limit 20, the first gets 20 and the second 5; a third
        // stays parked until its deadline.
        if (mail_.empty() && wait->deadline > now) {
            next = std::min(next, wait->deadline);
            ++wait;
            continue;
        }
        Json structured = hand_out(wait->limit);
        Json result = Json::object();
        // Dumped before structured is moved away. The replace handler writes U+FFFD for bytes that
        // are not UTF-8, where the default would throw.
        result["content"] = text_content(structured.dump(-1, ' ', false, Json::error_handler_t::replace));
        result["structuredContent"] = std::move(structured);
        result["isError"] = false;
        write_(rpc_result(wait->id, std::move(result)));
        wait = waits_.erase(wait);
    }

    if (wake_wanted() && (wake_due_ || (hold_until_ms_ && system_ms() >= *hold_until_ms_))) announce();
    // The remaining wall-clock time is turned into a distance, which can be added to the steady
    // clock's now.
    if (hold_until_ms_) {
        const std::int64_t left = std::max<std::int64_t>(*hold_until_ms_ - system_ms(), 0);
        next = std::min(next, now + std::chrono::milliseconds(left));
    }
    return next;
}

// Mail read but not acked still counts as waiting. A message without a row drops out once handed
// over, as it never enters given_.
std::vector<WaitingMail> McpSession::waiting_mail() const {
    std::vector<WaitingMail> waiting;
    waiting.reserve(mail_.size() + given_.size());
    for (const auto& [id, sender] : given_) waiting.push_back(WaitingMail{id, sender});
    for (const Mail& mail : mail_) waiting.push_back(WaitingMail{mail.key, mail.message.from_id});
    return waiting;
}

// Once the record fails, the session stays with memory_state_, and the same change is applied
// there. A change should therefore bear being run twice, in case update() had called it before
// failing.
void McpSession::change_record(const std::function<void(WakeState&)>& change) {
    if (record_) {
        if (StoreResult<> changed = record_->update(change); changed) return;
        // A record that cannot be written no longer keeps qor hook from announcing the same
        // mail; the wake goes on from memory.
        record_.reset();
    }
    change(memory_state_);
}

void McpSession::announce() {
    wake_due_ = false;
    const std::vector<WaitingMail> waiting = waiting_mail();
    WakeDecision decision;
    change_record([&](WakeState& state) { decision = decide(state, waiting, system_ms(), settings_.wake); });
    // Replaced on each decision, so an old hold is cleared when no mail is held any more.
    hold_until_ms_ = decision.hold_until_ms;
    if (!decision.announce) return;
    const Announcement& announcement = *decision.announce;
    if (channel_) {
        std::string senders;
        for (const auto& [sender, count] : announcement.from) {
            if (!senders.empty()) senders.push_back(',');
            senders.append(printable_text(sender));
        }
        Json meta = Json::object();
        meta["owl"] = printable_text(settings_.owl_id);
        meta["count"] = std::to_string(announcement.total());
        meta["from"] = senders;
        meta["tool"] = "inbox";
        Json params = Json::object();
        params["content"] = announcement_text(
            announcement, settings_.owl_id, "Call the inbox tool of the qor MCP server to read them, then ack their ids.");
        params["meta"] = std::move(meta);
        write_(rpc_notification("notifications/claude/channel", std::move(params)));
    }
    // Carries no count or sender: the client reads the resource to learn them. With both ways on,
    // one decision sends both notifications.
    if (subscribed_) {
        Json params = Json::object();
        params["uri"] = std::string(INBOX_RESOURCE);
        write_(rpc_notification("notifications/resources/updated", std::move(params)));
    }
}

// The counts in from add up to unread; handed-out mail appears only in the unacked number.
Json McpSession::resource_state() const {
    Json from = Json::object();
    for (const Mail& mail : mail_) {
        const std::string sender = printable_text(mail.message.from_id);
        from[sender] = from.value(sender, 0) + 1;
    }
    Json state = Json::object();
    state["owl"] = settings_.owl_id;
    state["unread"] = mail_.size();
    state["unacked"] = given_.size();
    state["from"] = std::move(from);
    return state;
}

std::vector<StoreError> McpSession::finish() {
    // A message whose row the spool refused was handed over from memory: put it back in the
    // spool, as the listener keeps what it read, so that the next reader gets it.
    std::vector<StoreError> lost;
    // Messages with a row are skipped, as enqueuing them again would duplicate them. One refused
    // message does not stop the others, and the cleared queue makes a second call harmless.
    for (const Mail& mail : mail_) {
        if (mail.message.spool_id) continue;
        if (StoreResult<> kept = spool_enqueue(settings_.owl_id, mail.message.from_id, mail.message.body); !kept)
            lost.push_back(std::move(kept).error());
    }
    mail_.clear();
    return lost;
}

}  // namespace qor::cli
