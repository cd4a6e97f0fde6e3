// The delivery router: one live attempt at most, the spool otherwise.
#include <qor/delivery.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include <qor/owlery.h>
#include <qor/registry.h>
#include <qor/result.h>
#include <qor/spool.h>
#include "common/protocol.h"
#include "delivery/socket_address.h"

#include "platform/platform.h"

namespace qor {
namespace {

// After a failed connection: the row of an agent whose process is gone is stale, so it is
// removed. A missing or unreadable pid, or a living process, leaves the row alone.
void remove_agent_if_gone(std::string_view owl_id, const std::filesystem::path& owlery) {
    const auto pid = lookup_pid(owl_id, owlery);
    if (!pid || is_process_alive(*pid)) return;
    ignore_result(remove_agent(owl_id, owlery),
                  "best effort: a failed delete only means the next delivery checks again");
}

// True when the whole frame was handed to the agent's connection. The connection is closed
// before this returns, on every path.
bool deliver_live(std::string_view owl_id, std::string_view sender_id, std::string_view body,
                  const std::filesystem::path& owlery) {
    // A frame the agent would read with another sender, or another body, than the message's
    // own never goes out; the spool keeps the two apart whatever they hold.
    if (!frame_is_unambiguous(sender_id, body)) return false;
    const auto address_text = lookup_address(owl_id, owlery);
    if (!address_text) return false;

    const auto address = parse_live_address(*address_text);
    // Live sends are meant for agents on this machine only; a row naming another host would
    // carry a private message off it, so such a row is treated like one that does not parse.
    if (!address) return false;

    auto connection = TcpConnection::connect(*address, CONNECT_TIMEOUT);
    if (!connection) {
        remove_agent_if_gone(owl_id, owlery);
        return false;
    }
    // A failed send leaves the registry alone: the agent was reachable a moment ago. A send
    // that stopped part way, because the agent stopped reading or read too slowly, leaves it
    // a cut-off frame and the end of the connection, which it drops: the spool has the message.
    const Result<void, std::error_code> sent = send_message(connection.value(), sender_id, body);
    return sent.has_value();
}

}  // namespace

std::string_view to_string(DeliveryRoute route) noexcept {
    switch (route) {
        case DeliveryRoute::Live: return "live";
        case DeliveryRoute::Spooled: return "spooled";
    }
    return "spooled";
}

StoreResult<DeliveryRoute> deliver_message_reporting(std::string_view owl_id, std::string_view sender_id,
                                                     std::string_view body) {
    const auto owlery = owlery_dir();
    if (deliver_live(owl_id, sender_id, body, owlery)) return DeliveryRoute::Live;
    if (StoreResult<> spooled = spool_enqueue(owl_id, sender_id, body); !spooled) return failure_of(std::move(spooled));
    return DeliveryRoute::Spooled;
}

void deliver_message(std::string_view owl_id, std::string_view sender_id, std::string_view body) {
    ignore_result(deliver_message_reporting(owl_id, sender_id, body),
                  "the router reports nothing: a message the spool refuses is lost by design");
}

bool is_process_alive(std::uint32_t pid) { return platform::process_alive(pid); }

}  // namespace qor
