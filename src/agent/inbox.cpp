// An agent's inbox: its live listener and its spool, one message at a time from either.
#include <qor/agent_listener.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include <qor/perch_path.h>
#include <qor/spool.h>

namespace qor {
namespace {

using Clock = std::chrono::steady_clock;

// The link itself is examined, so a dangling one counts as well. A look that fails does not throw;
// the error is dropped, and the timed take in next() still finds rows whose marker was missed.
bool is_there(const std::filesystem::path& path) {
    std::error_code error;
    // Whatever holds the name counts: the take that follows finds out whether rows wait.
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

}  // namespace

std::string_view to_string(Road road) noexcept {
    switch (road) {
        case Road::Live: return "live";
        case Road::Spool: return "spool";
    }
    // Reached only by a value that matches neither case.
    return "live";
}

StoreResult<Inbox> Inbox::open(std::string_view owl_id, ListenerOptions options) {
    if (StoreResult<> checked = check_spool_id(owl_id); !checked) return failure_of(std::move(checked));
    // The id is safe, so the perch is found; this creates the home and owlery when missing.
    const PerchPathResult perch = perch_dir_for(owl_id);
    if (!perch) {
        StoreError refused;
        refused.kind = StoreError::Kind::UnsafeId;
        refused.message = perch.error().describe();
        return Failure{std::move(refused)};
    }
    StoreResult<AgentListener> listener = AgentListener::open(owl_id, options);
    if (!listener) return failure_of(std::move(listener));
    return Inbox(std::move(listener).value(), perch.value() / std::string(HAS_MESSAGES_MARKER));
}

Inbox::Inbox(AgentListener listener, std::filesystem::path marker) noexcept
    : listener_(std::move(listener)), marker_(std::move(marker)) {}

// Takes at most one row, so nothing beyond the message handed back leaves the spool. An empty
// optional means that no row was waiting, which next() keeps apart from a failure.
StoreResult<std::optional<InboxMessage>> Inbox::take_one() {
    StoreResult<std::vector<SpoolMessage>> taken = spool_take(listener_.owl_id(), 1);
    if (!taken) return failure_of(std::move(taken));
    if (taken->empty()) return std::optional<InboxMessage>();
    SpoolMessage& row = taken->front();
    return std::optional<InboxMessage>(
        InboxMessage{Road::Spool, std::move(row.from_id), std::move(row.body), row.id, row.created_at});
}

// Waits on the live listener in slices and looks at the spool between them. A negative timeout
// counts as zero, and even then one receive is tried before giving up.
StoreResult<std::optional<InboxMessage>> Inbox::next(std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds::zero());
    const auto as_inbox_message = [](LiveMessage& message) {
        return std::optional<InboxMessage>(
            InboxMessage{Road::Live, std::move(message.from_id), std::move(message.body), std::nullopt, std::nullopt});
    };
    // After a spool row the live road goes first, without waiting, so a long spool cannot starve
    // it. The exchange clears the turn, so with both roads full the messages alternate.
    if (std::exchange(live_turn_, false)) {
        StoreResult<std::optional<LiveMessage>> live = listener_.receive(std::chrono::milliseconds::zero());
        if (!live) return failure_of(std::move(live));
        if (live.value()) return as_inbox_message(*live.value());
    }
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= next_marker_look_ || now >= next_spool_take_) {
            // A due timed take goes ahead without looking for the marker; otherwise the marker
            // decides.
            const bool take = now >= next_spool_take_ || is_there(marker_);
            next_marker_look_ = now + INBOX_MARKER_INTERVAL;
            if (take) {
                // Both times are moved before the take, so a failing spool is not tried again on
                // every call.
                next_spool_take_ = now + INBOX_SPOOL_INTERVAL;
                StoreResult<std::optional<InboxMessage>> row = take_one();
                if (!row) return row;
                if (row.value()) {
                    // More rows may wait: the next call looks again at once, after the live road.
                    next_marker_look_ = now;
                    live_turn_ = true;
                    return row;
                }
            }
        }
        // The slice ends at the deadline or the next marker look, whichever is earlier, and is
        // zero if the take above ran past it.
        const Clock::duration wait = std::max(std::min(deadline, next_marker_look_) - Clock::now(), Clock::duration{});
        // Rounded up: 0.4 ms cut to 0 would make the loop spin until the time came.
        StoreResult<std::optional<LiveMessage>> live = listener_.receive(
            std::chrono::ceil<std::chrono::milliseconds>(wait));
        if (!live) return failure_of(std::move(live));
        if (live.value()) return as_inbox_message(*live.value());
        if (Clock::now() >= deadline) return std::optional<InboxMessage>();
    }
}

}  // namespace qor
