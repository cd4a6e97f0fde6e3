/*
 * Sorts one line of input into request, notification, response or refusal, and builds the messages
 * that go back. read_rpc_message checks from the outside in (JSON, object, version, method,
 * params, id) and returns at the first failure, so a line with several faults is refused for the
 * earliest. A refusal carries the code, text and id that rpc_error takes, and rpc_line turns any
 * built message into output.
 */
#include "mcp/json_rpc.h"

namespace qor::cli {
namespace {

// A fraction is no id, and 1.0 counts as one because it parses as a floating-point number; null is
// none either.
bool is_valid_id(const Json& id) { return id.is_string() || id.is_number_integer(); }

}  // namespace

RpcMessage read_rpc_message(std::string_view line) {
    Json message;
    try {
        message = Json::parse(line.begin(), line.end());
    } catch (const Json::parse_error& error) {
        return RpcRefusal{RpcCode::ParseError, std::string("parse error: ") + error.what(), nullptr};
    }
    if (message.is_array())
        return RpcRefusal{RpcCode::InvalidRequest, "batches are not supported: send one message per line", nullptr};
    if (!message.is_object()) return RpcRefusal{RpcCode::InvalidRequest, "a message is a JSON object", nullptr};
    const auto id = message.find("id");
    // Read before the other checks so that their refusals can name the request; an id of the wrong
    // type becomes null here and is refused only at the end.
    const Json id_value = id != message.end() && is_valid_id(*id) ? *id : Json(nullptr);
    const auto version = message.find("jsonrpc");
    if (version == message.end() || *version != "2.0")
        return RpcRefusal{RpcCode::InvalidRequest, "\"jsonrpc\" must be \"2.0\"", id_value};
    const auto method = message.find("method");
    if (method == message.end()) {
        // Without a method, an id beside a result or an error marks a response, as in
        // {"jsonrpc":"2.0","id":3,"result":{}}. The same line without its id is refused.
        if (id != message.end() && (message.contains("result") || message.contains("error"))) return RpcResponse{};
        return RpcRefusal{RpcCode::InvalidRequest, "a request names its \"method\"", id_value};
    }
    if (!method->is_string()) return RpcRefusal{RpcCode::InvalidRequest, "\"method\" must be a string", id_value};
    Json params = nullptr;
    if (const auto found = message.find("params"); found != message.end()) {
        if (!found->is_object() && !found->is_null())
            return RpcRefusal{RpcCode::InvalidRequest, "\"params\" must be an object", id_value};
        params = *found;
    }
    // The presence of the member decides, not its value: "id": null is no notification but falls
    // through to the refusal below.
    if (id == message.end()) return RpcNotification{method->get<std::string>(), std::move(params)};
    if (!is_valid_id(*id))
        return RpcRefusal{RpcCode::InvalidRequest, "\"id\" must be a string or an integer", nullptr};
    return RpcRequest{*id, method->get<std::string>(), std::move(params)};
}

Json rpc_result(const Json& id, Json result) {
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["id"] = id;
    message["result"] = std::move(result);
    return message;
}

Json rpc_error(const Json& id, RpcCode code, std::string_view message_text) {
    Json error = Json::object();
    error["code"] = static_cast<int>(code);
    error["message"] = std::string(message_text);
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["id"] = id;
    message["error"] = std::move(error);
    return message;
}

Json rpc_notification(std::string_view method, Json params) {
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["method"] = std::string(method);
    message["params"] = std::move(params);
    return message;
}

std::string rpc_line(const Json& message) {
    // An indent of -1 keeps dump on one line, and line feeds inside strings come out escaped, so
    // the one appended next is the only one and ends the message.
    std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    line.push_back('\n');
    return line;
}

}  // namespace qor::cli
