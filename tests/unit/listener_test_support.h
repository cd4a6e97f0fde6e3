// What the tests of an agent's listener and inbox share: the quickest close, and the route of
// one delivery through the router.
#pragma once

#include <chrono>
#include <string_view>

#include <qor/agent_listener.h>
#include <qor/delivery.h>

namespace qor::test {

// The shortest close the listener allows, to keep the tests quick.
inline ListenerOptions quick_close() {
    ListenerOptions options;
    options.close_grace = std::chrono::seconds(2);
    return options;
}

// The route deliver_message_reporting took; Spooled also when it failed.
inline DeliveryRoute route_of(std::string_view owl_id, std::string_view sender_id, std::string_view body) {
    return deliver_message_reporting(owl_id, sender_id, body).value_or(DeliveryReport{}).route;
}

}  // namespace qor::test
