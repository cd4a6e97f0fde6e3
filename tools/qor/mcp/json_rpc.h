// JSON-RPC 2.0 as MCP's stdio transport carries it: one message per line, each a JSON object
// (MCP has no batches), and the answers to the ones that are no valid request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "output/json_output.h"

namespace qor::cli {

enum class RpcCode : int {
    ParseError = -32700,      // not JSON (or not UTF-8)
    InvalidRequest = -32600,  // JSON, but no request, notification or response
    MethodNotFound = -32601,
    InvalidParams = -32602,
    InternalError = -32603,
};

// A request: it has an id (a string or an integer) and is answered once.
struct RpcRequest {
    Json id;
    std::string method;
    Json params;  // an object, or null when there were none
};

// A notification: no id, never answered.
struct RpcNotification {
    std::string method;
    Json params;
};

// A response from the client (to a request of ours, which this server never makes): ignored.
struct RpcResponse {};

// A line that is no message: the error to answer it with, to the id when one could be read.
struct RpcRefusal {
    RpcCode code;
    std::string message;
    Json id;  // null when the line gave none
};

using RpcMessage = std::variant<RpcRequest, RpcNotification, RpcResponse, RpcRefusal>;

// What one line of input holds.
RpcMessage read_rpc_message(std::string_view line);

Json rpc_result(const Json& id, Json result);
Json rpc_error(const Json& id, RpcCode code, std::string_view message);
Json rpc_notification(std::string_view method, Json params);

// The line to write for message: compact JSON, any invalid UTF-8 replaced, no line feed in it.
std::string rpc_line(const Json& message);

}  // namespace qor::cli
