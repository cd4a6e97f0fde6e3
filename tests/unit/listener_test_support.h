// What the tests of an agent's listener and inbox share: the closes they ask for, and the
// route of one delivery through the router.
#pragma once

#include <chrono>
#include <string_view>

#include <qor/agent_listener.h>
#include <qor/delivery.h>

namespace qor::test {

// The listener's own close: no grace, only what is queued is taken.
inline ListenerOptions quick_close() { return ListenerOptions{}; }

// A close that goes on accepting for the senders' 2 s connect limit after it unregistered.
inline ListenerOptions graceful_close() {
    ListenerOptions options;
    options.close_grace = CONNECT_TIMEOUT;
    return options;
}

// The route deliver_message_reporting took; Spooled also when it failed.
inline DeliveryRoute route_of(std::string_view owl_id, std::string_view sender_id, std::string_view body) {
    return deliver_message_reporting(owl_id, sender_id, body).value_or(DeliveryReport{}).route;
}

}  // namespace qor::test
