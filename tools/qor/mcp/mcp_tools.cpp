// The tools of McpSession: their schemas and what each call does.
#include <exception>
#include <set>

#include <qor/delivery.h>
#include <qor/owlery.h>

#include "base/printable_text.h"
#include "base/utf8.h"
#include "output/json_text.h"
#include "mcp/mcp_session.h"
#include "output/send_output.h"
#include "stores/registry_rows.h"

namespace qor::cli {
namespace {

// These bounds are also spelled out in the descriptions and error texts below, which have to
// change with them.
constexpr std::size_t DEFAULT_LIMIT = 20;
constexpr std::size_t MOST_LIMIT = 100;
constexpr std::size_t MOST_ACK_IDS = 1000;

// The closed property list matches arguments_of(), which refuses unknown names. required is left
// out when there is nothing to require.
Json schema(Json properties, Json required = Json::array()) {
    Json object = Json::object();
    object["type"] = "object";
    object["properties"] = std::move(properties);
    if (!required.empty()) object["required"] = std::move(required);
    object["additionalProperties"] = false;
    return object;
}

Json typed(std::string_view type, std::string_view description) {
    return Json::object({{"type", std::string(type)}, {"description", std::string(description)}});
}

// The type becomes a pair such as ["integer", "null"]. It serves members that are always present
// but may hold null, which is why they can stand in the required lists.
Json nullable(std::string_view type, std::string_view description) {
    return Json::object({{"type", Json::array({std::string(type), "null"})}, {"description", std::string(description)}});
}

// The destructive and idempotent hints have a meaning only for tools that change something, so a
// read-only tool's values for them are dropped, as happens for agents.
Json annotations(std::string_view title, bool read_only, bool destructive, bool idempotent) {
    Json hints = Json::object();
    hints["title"] = std::string(title);
    hints["readOnlyHint"] = read_only;
    if (!read_only) {
        hints["destructiveHint"] = destructive;
        hints["idempotentHint"] = idempotent;
    }
    hints["openWorldHint"] = false;
    return hints;
}

Json tool(std::string_view name, std::string_view title, std::string_view description, Json input, Json output,
          Json hints) {
    Json entry = Json::object();
    entry["name"] = std::string(name);
    entry["title"] = std::string(title);
    entry["description"] = std::string(description);
    entry["inputSchema"] = std::move(input);
    entry["outputSchema"] = std::move(output);
    entry["annotations"] = std::move(hints);
    return entry;
}

// The bounds only inform the client; limit_of() is what enforces them.
Json limit_property() {
    Json limit = typed("integer", "At most this many messages (1 to 100, default 20)");
    limit["minimum"] = 1;
    limit["maximum"] = MOST_LIMIT;
    return limit;
}

Json ttl_property() {
    Json ttl = typed("integer", "Drop the message unread after this many seconds; it then goes to the mailbox, "
                                "never live (a live message has no time to live)");
    ttl["minimum"] = 1;
    return ttl;
}

// Shared by inbox and wait, since both answer with the object that hand_out() builds, and a change
// there has to be made here too. The base64 members are not required because they appear only for
// text that is not valid UTF-8.
Json messages_schema() {
    Json message = schema(
        Json::object({{"id", nullable("integer", "The message's id, for ack; null for one that needs no ack")},
                      {"from", typed("string", "The sender's id (empty when the sender gave none)")},
                      {"from_base64", typed("string", "The sender's id as bytes, when it is not valid UTF-8")},
                      {"body", typed("string", "The message; bytes that are not UTF-8 show as U+FFFD")},
                      {"body_base64", typed("string", "The body's exact bytes, when it is not valid UTF-8")},
                      {"road", Json::object({{"type", "string"}, {"enum", Json::array({"live", "spooled"})}})},
                      {"created_at", nullable("integer", "When it was stored, in seconds since 1970")}}),
        Json::array({"id", "from", "body", "road", "created_at"}));
    Json messages = Json::object({{"type", "array"}, {"items", std::move(message)}});
    return schema(Json::object({{"messages", std::move(messages)},
                                {"unread", typed("integer", "Messages ready beyond these")},
                                {"unacked", typed("integer", "Messages handed out and not yet acked")}}),
                  Json::array({"messages", "unread", "unacked"}));
}

// The arguments object of a call, with no member but those named.
Result<Json, std::string> arguments_of(const Json& params, std::initializer_list<std::string_view> known) {
    // Absent arguments count as an empty object, so a tool without required ones can be called
    // bare; an explicit null is refused. params must be an object here, which call_tool() has
    // checked.
    const Json arguments = params.value("arguments", Json::object());
    if (!arguments.is_object()) return Failure{std::string("arguments must be an object")};
    for (const auto& [key, value] : arguments.items()) {
        // With an empty list of known names, as agents_tool() passes, any argument at all is
        // refused.
        bool found = false;
        for (const std::string_view name : known) found = found || key == name;
        if (!found) return Failure{"unknown argument \"" + key + "\""};
    }
    return arguments;
}

// Takes 1 to 100 and refuses 0, 101 and 20.0, which JSON parses as a float. An unsigned value too
// large for 64 signed bits turns negative in the conversion and so fails the lower bound.
Result<std::size_t, std::string> limit_of(const Json& arguments) {
    if (!arguments.contains("limit")) return DEFAULT_LIMIT;
    const Json& limit = arguments["limit"];
    if (!limit.is_number_integer() || limit.get<std::int64_t>() < 1 || limit.get<std::int64_t>() > static_cast<std::int64_t>(MOST_LIMIT))
        return Failure{std::string("limit must be an integer from 1 to 100")};
    return static_cast<std::size_t>(limit.get<std::int64_t>());
}

// A column's value can have another type than expected: the integer 42 gives "42" and null gives
// an empty string, while other types give their bytes.
std::string stored_text(const SqliteValue& value) {
    if (value.type == SqliteType::Integer) return std::to_string(value.integer);
    if (value.type == SqliteType::Null) return {};
    return value.bytes;
}

// The same data goes out twice, as text for clients that read only content and as
// structuredContent for the others. The text is made first, because structured is moved away after
// it.
Json tool_result(Json structured) {
    Json block = Json::object();
    block["type"] = "text";
    block["text"] = structured.dump(-1, ' ', false, Json::error_handler_t::replace);
    Json result = Json::object();
    result["content"] = Json::array({std::move(block)});
    result["structuredContent"] = std::move(structured);
    result["isError"] = false;
    return result;
}

// For failures the agent can read and act on. It has no structuredContent, since there is nothing
// to fit the tool's output schema.
Json tool_error(std::string text) {
    Json block = Json::object();
    block["type"] = "text";
    block["text"] = std::move(text);
    Json result = Json::object();
    result["content"] = Json::array({std::move(block)});
    result["isError"] = true;
    return result;
}

}  // namespace

// These schemas only describe the tools. The arguments are checked by hand in each method, and the
// results are built there, so a change to either side needs the other. A new tool also needs its
// name in NAMES and a branch in call_tool().
Json McpSession::tool_list() const {
    Json tools = Json::array();
    tools.push_back(tool(
        "send", "Send a message",
        "Deliver a message to another agent: live when it is listening, else into its mailbox. Give body, or "
        "body_base64 for bytes that are not UTF-8. Sends to one agent are capped per minute, against loops of "
        "agents that answer each other.",
        schema(Json::object({{"to", Json::object({{"type", "string"}, {"minLength", 1}, {"description", "The recipient's agent id"}})},
                             {"body", typed("string", "The message")},
                             {"body_base64", typed("string", "The message as base64 bytes, in place of body")},
                             {"ttl_seconds", ttl_property()}}),
               Json::array({"to"})),
        schema(Json::object({{"to", typed("string", "The recipient")},
                             {"route", Json::object({{"type", "string"}, {"enum", Json::array({"live", "spooled"})}})},
                             {"reason", typed("string", "Why it took that route: live, not_registered, connect_refused, ...")},
                             {"detail", nullable("string", "More about the reason")},
                             {"row_removed", typed("boolean", "The recipient's process was gone and its registration removed")},
                             {"id", nullable("integer", "The message's id in the recipient's mailbox, when known")},
                             {"receipt", Json::object({{"type", "string"}, {"enum", Json::array({"not_expected", "received", "missing"})}})},
                             {"possible_duplicate", typed("boolean", "The message may reach the recipient twice")}}),
               Json::array({"to", "route", "reason", "detail", "row_removed", "id", "receipt", "possible_duplicate"})),
        annotations("Send a message", false, false, false)));
    // Not marked idempotent: each call moves on to the next messages, so repeating it gives a
    // different answer.
    tools.push_back(tool("inbox", "Read the inbox",
                         "Hand out the messages that came for this agent, oldest first, with their ids. Each stays in "
                         "the mailbox until ack marks it done: one not acked comes back to the next session.",
                         schema(Json::object({{"limit", limit_property()}})), messages_schema(),
                         annotations("Read the inbox", false, false, false)));
    // The same limits are checked again in ack_tool().
    Json ids = Json::object({{"type", "array"},
                             {"items", Json::object({{"type", "integer"}})},
                             {"minItems", 1},
                             {"maxItems", MOST_ACK_IDS},
                             {"description", "The ids of the messages, as inbox gave them"}});
    // Marked idempotent: the result counts only what was marked done by this call, and repeating
    // the ids changes nothing more.
    tools.push_back(tool("ack", "Mark messages done",
                         "Mark messages handled, by the ids inbox gave: they leave the mailbox for good.",
                         schema(Json::object({{"ids", std::move(ids)}}), Json::array({"ids"})),
                         schema(Json::object({{"acked", typed("integer", "How many messages were marked done now")}}),
                                Json::array({"acked"})),
                         annotations("Mark messages done", false, false, true)));
    // The maximum follows LONGEST_WAIT, but the text here and the error in wait_tool() name 50
    // outright.
    Json seconds = typed("number", "How long to wait at most, 0 to 50 seconds (default 30)");
    seconds["minimum"] = 0;
    seconds["maximum"] = LONGEST_WAIT.count();
    tools.push_back(tool("wait", "Wait for mail",
                         "Wait until mail comes, at most the seconds given, and hand it out as inbox does; returns at "
                         "once when mail is there, and with no messages when the time is up.",
                         schema(Json::object({{"seconds", std::move(seconds)}, {"limit", limit_property()}})),
                         messages_schema(), annotations("Wait for mail", false, false, false)));
    Json agent = schema(Json::object({{"id", typed("string", "The agent's id")},
                                      {"id_base64", typed("string", "The id's bytes, when it is not valid UTF-8")},
                                      {"alive", typed("boolean", "Its process is running")},
                                      {"reachable", typed("boolean", "Alive at a loopback address: a send goes live")},
                                      {"address", nullable("string", "Where it listens, as registered")}}),
                        Json::array({"id", "alive", "reachable", "address"}));
    // The input schema has no properties, in line with agents_tool(), which accepts no argument.
    tools.push_back(tool("agents", "List the agents", "List the registered agents: id, alive, reachable.",
                         schema(Json::object()),
                         schema(Json::object({{"agents", Json::object({{"type", "array"}, {"items", std::move(agent)}})}}),
                                Json::array({"agents"})),
                         annotations("List the agents", true, false, true)));
    Json result = Json::object();
    result["tools"] = std::move(tools);
    return result;
}

// A malformed call or an unknown name is a refusal, sent as a JSON-RPC error. Whatever goes wrong
// inside a tool comes back as a result with isError, so that the agent sees the reason.
std::variant<McpSession::ToolAnswer, RpcRefusal> McpSession::call_tool(const RpcRequest& request) {
    const Json& params = request.params;
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
        return RpcRefusal{RpcCode::InvalidParams, "tools/call needs the name of a tool", request.id};
    const std::string name = params["name"].get<std::string>();
    static const std::set<std::string, std::less<>> NAMES = {"send", "inbox", "ack", "wait", "agents"};
    // Must come before the dispatch, whose last branch takes any remaining name for agents.
    if (!NAMES.contains(name)) return RpcRefusal{RpcCode::InvalidParams, "Unknown tool: " + printable_text(name), request.id};
    try {
        if (name == "wait") {
            // wait stands apart because it has a third outcome, no result yet. The request id goes
            // along so that tick() can answer the call later.
            Result<std::optional<Json>, std::string> waited = wait_tool(request.id, params);
            if (!waited) return ToolAnswer{tool_error(waited.error())};
            if (!waited.value()) return ToolAnswer{std::nullopt};
            return ToolAnswer{tool_result(std::move(*waited.value()))};
        }
        // Each tool is given the whole params object and takes its arguments out of it with
        // arguments_of().
        ToolResult result = name == "send"    ? send_tool(params)
                            : name == "inbox" ? inbox_tool(params)
                            : name == "ack"   ? ack_tool(params)
                                              : agents_tool(params);
        if (!result) return ToolAnswer{tool_error(result.error())};
        return ToolAnswer{tool_result(std::move(result).value())};
    } catch (const std::exception& error) {
        // A store that raised (a home that cannot be created): the agent is told, the session goes on.
        return ToolAnswer{tool_error(std::string(name) + " failed: " + error.what())};
    }
}

// The arguments are checked in full before the guard is asked, so a malformed call does not count
// against the recipient's limit.
McpSession::ToolResult McpSession::send_tool(const Json& params) {
    Result<Json, std::string> arguments = arguments_of(params, {"to", "body", "body_base64", "ttl_seconds"});
    if (!arguments) return failure_of(std::move(arguments));
    const Json& args = arguments.value();
    if (!args.contains("to") || !args["to"].is_string() || args["to"].get<std::string>().empty())
        return Failure{std::string("to must name the recipient's agent id")};
    const bool has_body = args.contains("body");
    const bool has_bytes = args.contains("body_base64");
    // Equal flags mean both or neither were given, and both cases are refused.
    if (has_body == has_bytes) return Failure{std::string("give exactly one of body and body_base64")};
    std::string body;
    if (has_body) {
        if (!args["body"].is_string()) return Failure{std::string("body must be a string")};
        body = args["body"].get<std::string>();
    } else {
        if (!args["body_base64"].is_string()) return Failure{std::string("body_base64 must be a string")};
        std::optional<std::string> bytes = base64_decode(args["body_base64"].get<std::string>());
        if (!bytes) return Failure{std::string("body_base64 is not base64 (RFC 4648, with padding)")};
        body = std::move(*bytes);
    }
    std::optional<std::chrono::seconds> ttl;
    if (args.contains("ttl_seconds")) {
        // Only whole numbers pass: 60 is taken, 0 and 1.5 are refused.
        const Json& given = args["ttl_seconds"];
        if (!given.is_number_integer() || given.get<std::int64_t>() < 1)
            return Failure{std::string("ttl_seconds must be a whole number of seconds, 1 or more")};
        ttl = std::chrono::seconds(given.get<std::int64_t>());
    }
    const std::string to = args["to"].get<std::string>();
    // A returned duration means the limit is reached and tells how long to hold off; no value
    // means the send may go ahead.
    if (const std::optional<std::chrono::milliseconds> wait = guard_.admit(to, Clock::now())) {
        // Rounded up, so the agent is not told to retry too early: 1 ms gives 1 s, and 1001 ms
        // gives 2 s.
        const auto seconds = (wait->count() + 999) / 1000;
        return Failure{"not sent: " + std::to_string(guard_.per_minute()) + " messages went to " + printable_text(to) +
                       " within the last minute, the most allowed against agents that answer each other without end; "
                       "retry in " + std::to_string(seconds) + " s"};
    }
    Result<DeliveryReport, DeliveryFailure> delivered =
        ttl ? deliver_message_with_ttl(to, settings_.owl_id, body, *ttl)
            : deliver_message_reporting(to, settings_.owl_id, body);
    if (!delivered) {
        // The admission is taken back, so that a send that failed does not use up the limit.
        guard_.forget_last(to);
        return Failure{"not sent: " + delivered.error().describe()};
    }
    Json structured = Json::object();
    structured["to"] = to;
    // The members of the route are laid flat beside to, as the tool's output schema lists them.
    const Json route = route_json(delivered.value());
    for (auto member = route.begin(); member != route.end(); ++member) structured[member.key()] = member.value();
    return structured;
}

// Moves the oldest messages from mail_ to the agent, up to limit. With 25 held and a limit of 20,
// it returns 20 and reports 5 unread. With none held it returns an empty list, which is how tick()
// answers a wait that ran out.
Json McpSession::hand_out(std::size_t limit) {
    Json messages = Json::array();
    std::vector<WaitingMail> read;
    while (!mail_.empty() && messages.size() < limit) {
        Mail mail = std::move(mail_.front());
        mail_.pop_front();
        const InboxMessage& message = mail.message;
        Json entry = Json::object();
        // A null id tells the agent there is nothing to ack. Such a message is not kept in given_,
        // so the session forgets it once it is handed over.
        entry["id"] = message.spool_id ? Json(*message.spool_id) : Json(nullptr);
        put_text(entry, "from", message.from_id);
        put_text(entry, "body", message.body);
        entry["road"] = std::string(to_string(message.route));
        entry["created_at"] = message.created_at ? Json(*message.created_at) : Json(nullptr);
        messages.push_back(std::move(entry));
        if (message.spool_id) given_.emplace(*message.spool_id, message.from_id);
        // Uses the key and not the spool id, so that messages without a row are noted as read too.
        read.push_back(WaitingMail{mail.key, message.from_id});
    }
    // One update for the whole batch, and none when nothing was read, so an expired wait leaves
    // the record alone.
    if (!read.empty()) change_record([&](WakeState& state) { note_read(state, read); });
    Json structured = Json::object();
    structured["messages"] = std::move(messages);
    // Counts what the session still holds; mail the inbox keeps back because the session was full
    // is not in it.
    structured["unread"] = mail_.size();
    structured["unacked"] = given_.size();
    return structured;
}

// Fetches before it hands out, so the answer includes mail the loop has not collected yet. With
// 300 messages ready, an empty session and a limit of 20, it takes in 256, hands out 20 and
// reports 236 unread.
McpSession::ToolResult McpSession::inbox_tool(const Json& params) {
    Result<Json, std::string> arguments = arguments_of(params, {"limit"});
    if (!arguments) return failure_of(std::move(arguments));
    Result<std::size_t, std::string> limit = limit_of(arguments.value());
    if (!limit) return failure_of(std::move(limit));
    // What the inbox has ready now, up to what the session holds.
    while (wants_mail()) {
        // A zero timeout takes only what is ready, as a longer one would hold up the loop.
        ListenerResult<std::optional<InboxMessage>> next = inbox_.next(std::chrono::milliseconds(0));
        // Messages taken in before the error stay in mail_ and go out with a later call.
        if (!next) return Failure{"cannot read the inbox: " + next.error().describe()};
        if (!next.value()) break;
        arrived(std::move(*next.value()));
    }
    return hand_out(limit.value());
}

// Every id is checked before the inbox is asked, so one bad entry means that none of the list is
// acked.
McpSession::ToolResult McpSession::ack_tool(const Json& params) {
    Result<Json, std::string> arguments = arguments_of(params, {"ids"});
    if (!arguments) return failure_of(std::move(arguments));
    const Json& args = arguments.value();
    if (!args.contains("ids") || !args["ids"].is_array() || args["ids"].empty() || args["ids"].size() > MOST_ACK_IDS)
        return Failure{std::string("ids must be a list of 1 to 1000 message ids")};
    std::vector<std::int64_t> ids;
    for (const Json& id : args["ids"]) {
        if (!id.is_number_integer()) return Failure{std::string("every id is an integer, as inbox gave it")};
        ids.push_back(id.get<std::int64_t>());
    }
    // The inbox comes first: if it fails, given_ and mail_ are untouched and the agent can repeat
    // the same call.
    ListenerResult<std::uint64_t> acked = inbox_.ack(ids);
    if (!acked) return Failure{"cannot ack: " + acked.error().describe()};
    const std::set<std::int64_t> done(ids.begin(), ids.end());
    for (const std::int64_t id : ids) given_.erase(id);
    // An id may belong to a message this session holds but has not handed out, for instance one
    // read in an earlier session. Without this it would still be handed out after being marked
    // done. Messages without a row have no id to match.
    std::erase_if(mail_, [&](const Mail& mail) { return mail.message.spool_id && done.contains(*mail.message.spool_id); });
    Json structured = Json::object();
    // The inbox's own count, which need not equal the number of ids given.
    structured["acked"] = acked.value();
    return structured;
}

McpSession::ToolResult McpSession::agents_tool(const Json& params) {
    Result<Json, std::string> arguments = arguments_of(params, {});
    if (!arguments) return failure_of(std::move(arguments));
    Json agents = Json::array();
    // Called for each registry row. If the listing fails, the agents gathered so far are dropped
    // and only the error is returned.
    const StoreResult<RegistryPresence> listed = for_each_agent(Home::resolve(), [&](const AgentRow& row) {
        Json agent = Json::object();
        put_text(agent, "id", stored_text(row.id));
        agent["alive"] = row.liveness == Liveness::Alive;
        // A running process is not enough: the row must also have a live address.
        agent["reachable"] = row.liveness == Liveness::Alive && row.live_address.has_value();
        // Shown even for an agent that is not reachable. A value that is not text, or not valid
        // UTF-8, becomes null, because a JSON string could not carry it.
        if (row.address.type == SqliteType::Text && is_valid_utf8(row.address.bytes)) agent["address"] = row.address.bytes;
        else agent["address"] = nullptr;
        agents.push_back(std::move(agent));
    });
    if (!listed) return Failure{"cannot read the registry: " + listed.error().describe()};
    Json structured = Json::object();
    structured["agents"] = std::move(agents);
    return structured;
}

// Ends in one of three ways: a failure, messages at once, or an empty optional that leaves the
// call parked in waits_. It never blocks, so other requests are served meanwhile.
Result<std::optional<Json>, std::string> McpSession::wait_tool(const Json& id, const Json& params) {
    Result<Json, std::string> arguments = arguments_of(params, {"seconds", "limit"});
    if (!arguments) return failure_of(std::move(arguments));
    const Json& args = arguments.value();
    Result<std::size_t, std::string> limit = limit_of(args);
    if (!limit) return failure_of(std::move(limit));
    double seconds = 30;
    if (args.contains("seconds")) {
        // The type is tested first, since get<double>() throws on a value such as a string.
        if (!args["seconds"].is_number() || args["seconds"].get<double>() < 0 ||
            args["seconds"].get<double>() > static_cast<double>(LONGEST_WAIT.count()))
            return Failure{std::string("seconds must be a number from 0 to 50")};
        seconds = args["seconds"].get<double>();
    }
    // Looks only at mail the session holds already. Unlike inbox_tool() it does not fetch; mail
    // still in the inbox reaches the parked wait through the loop and tick().
    if (!mail_.empty()) return std::optional<Json>(hand_out(limit.value()));
    // Rounded up to the clock's ticks, so the wait is not cut short. With 0 seconds the deadline
    // has passed by the next tick(), which answers with whatever is there, possibly nothing.
    const auto wait = std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(seconds));
    waits_.push_back(PendingWait{id, Clock::now() + wait, limit.value()});
    // A success that holds no value, which call_tool() passes on as an answer still to come.
    return std::optional<Json>();
}

}  // namespace qor::cli
