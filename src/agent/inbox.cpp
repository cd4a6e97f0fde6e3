// An agent's inbox: its live listener and its spool, one message at a time from either.
#include <qor/agent_listener.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <qor/spool.h>

#include "agent/live_timing.h"
#include "common/spool_internal.h"
#include "platform/platform.h"

namespace qor {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

ListenerResult<Inbox> Inbox::open(std::string_view owl_id, ListenerOptions options) {
    ListenerResult<AgentListener> listener = AgentListener::open(owl_id, options);
    if (!listener) return failure_of(std::move(listener));
    return Inbox(std::move(listener).value());
}

Inbox::Inbox(AgentListener listener) noexcept : listener_(std::move(listener)) {}

ListenerResult<std::optional<InboxMessage>> Inbox::take_one() {
    StoreResult<std::vector<SpoolMessage>> taken = spool_take_at(listener_.perch().dir(), 1, spool_now_secs());
    if (!taken) return Failure{ListenerError::store(std::move(taken).error())};
    if (taken->empty()) return std::optional<InboxMessage>();
    SpoolMessage& row = taken->front();
    return std::optional<InboxMessage>(InboxMessage{DeliveryRoute::Spooled, std::move(row.from_id),
                                                    std::move(row.body), row.id, row.created_at});
}

ListenerResult<std::optional<InboxMessage>> Inbox::next(std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds::zero());
    const auto as_inbox_message = [](LiveMessage& message) {
        return std::optional<InboxMessage>(InboxMessage{DeliveryRoute::Live, std::move(message.from_id),
                                                        std::move(message.body), std::nullopt, std::nullopt});
    };
    if (std::exchange(live_turn_, false)) {
        ListenerResult<std::optional<LiveMessage>> live = listener_.receive(std::chrono::milliseconds::zero());
        if (!live) return failure_of(std::move(live));
        if (live.value()) return as_inbox_message(*live.value());
    }
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= next_marker_look_ || now >= next_spool_take_) {
            // Whatever holds the marker's name counts: the take that follows finds out whether
            // rows wait.
            const bool take = now >= next_spool_take_ || platform::name_exists(listener_.perch().marker_file());
            next_marker_look_ = now + INBOX_MARKER_INTERVAL;
            if (take) {
                next_spool_take_ = now + INBOX_SPOOL_INTERVAL;
                ListenerResult<std::optional<InboxMessage>> row = take_one();
                if (!row) return row;
                if (row.value()) {
                    // More rows may wait: the next call looks again at once, after the live road.
                    next_marker_look_ = now;
                    live_turn_ = true;
                    return row;
                }
            }
        }
        const Clock::duration wait = std::max(std::min(deadline, next_marker_look_) - Clock::now(), Clock::duration{});
        ListenerResult<std::optional<LiveMessage>> live = listener_.receive(
            std::chrono::ceil<std::chrono::milliseconds>(wait));
        if (!live) return failure_of(std::move(live));
        if (live.value()) return as_inbox_message(*live.value());
        if (Clock::now() >= deadline) return std::optional<InboxMessage>();
    }
}

}  // namespace qor
