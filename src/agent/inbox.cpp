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
    ListenerResult<AgentListener> listener = AgentListener::open_giving(owl_id, options,
                                                                         AgentListener::Receipts::AfterCommit);
    if (!listener) return failure_of(std::move(listener));
    return Inbox(std::move(listener).value());
}

Inbox::Inbox(AgentListener listener) noexcept : listener_(std::move(listener)) {}

ListenerResult<std::optional<InboxMessage>> Inbox::take_one() {
    StoreResult<std::vector<SpoolMessage>> taken = spool_take_at(listener_.perch().dir(), 1, spool_now_secs());
    if (!taken) return Failure{ListenerError::store(std::move(taken).error())};
    if (taken->empty()) return std::optional<InboxMessage>();
    SpoolMessage& row = taken->front();
    // A row this inbox committed from a frame came live; any other was spooled by its sender.
    const auto live = std::find(live_rows_.begin(), live_rows_.end(), row.id);
    const DeliveryRoute route = live != live_rows_.end() ? DeliveryRoute::Live : DeliveryRoute::Spooled;
    if (live != live_rows_.end()) live_rows_.erase(live);
    return std::optional<InboxMessage>(
        InboxMessage{route, std::move(row.from_id), std::move(row.body), row.id, row.created_at});
}

ListenerResult<std::optional<InboxMessage>> Inbox::next(std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds::zero());
    for (;;) {
        // Every frame read so far becomes a row first, with its receipt, so that the spool is
        // the one sequence of the agent's messages, in the order they were committed.
        const std::size_t before = live_rows_.size();
        if (StoreResult<> committed = listener_.commit_ready(live_rows_); !committed) {
            // A spool that cannot be written does not silence the agent: the frame is handed
            // over as it came, without a receipt, so its sender knows it is not safe.
            ListenerResult<std::optional<LiveMessage>> live = listener_.receive(std::chrono::milliseconds::zero());
            if (!live) return failure_of(std::move(live));
            if (live.value())
                return std::optional<InboxMessage>(InboxMessage{DeliveryRoute::Live, std::move(live.value()->from_id),
                                                                std::move(live.value()->body), std::nullopt,
                                                                std::nullopt});
        }
        const Clock::time_point now = Clock::now();
        if (live_rows_.size() > before) next_marker_look_ = now;
        if (now >= next_marker_look_ || now >= next_spool_take_) {
            // Whatever holds the marker's name counts: the take that follows finds out whether
            // rows wait.
            const bool take = now >= next_spool_take_ || !live_rows_.empty() ||
                              platform::name_exists(listener_.perch().marker_file());
            next_marker_look_ = now + INBOX_MARKER_INTERVAL;
            if (take) {
                next_spool_take_ = now + INBOX_SPOOL_INTERVAL;
                ListenerResult<std::optional<InboxMessage>> row = take_one();
                if (!row) return row;
                if (row.value()) {
                    // More rows may wait: the next call looks again at once.
                    next_marker_look_ = now;
                    return row;
                }
            }
        }
        if (Clock::now() >= deadline) return std::optional<InboxMessage>();
        if (ListenerResult<> pumped = listener_.pump_frames(std::min(deadline, next_marker_look_)); !pumped)
            return failure_of(std::move(pumped));
    }
}

}  // namespace qor
