// An agent's inbox: a reading thread that turns every live frame into a spool row before its
// receipt, and the one ordered sequence of the spool's rows.
#include <qor/agent_listener.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <qor/spool.h>

#include "agent/live_timing.h"
#include "common/spool_internal.h"
#include "platform/platform.h"

namespace qor {
namespace {

using Clock = std::chrono::steady_clock;

// How long one round of the reading thread waits at most, so that a close is seen soon.
constexpr std::chrono::milliseconds READING_ROUND{100};

}  // namespace

struct Inbox::State {
    explicit State(AgentListener opened) : listener(std::move(opened)), perch(listener.perch()) {}

    // The reading thread's alone while it runs; the caller's once it has been joined.
    AgentListener listener;
    const Perch perch;

    mutable std::mutex mutex;
    std::condition_variable changed;
    // Guarded by mutex:
    std::vector<std::int64_t> live_rows;  // rows committed from frames, not yet handed out
    std::deque<LiveMessage> unsafe;       // frames the spool refused, handed over as they came
    std::optional<ListenerError> failure;
    std::exception_ptr fatal;
    ListenerCounts counts;
    bool stopping = false;
    bool reading = false;

    // The caller's alone:
    bool closed = false;
    Clock::time_point next_marker_look{};
    Clock::time_point next_spool_take{};
    std::thread reader;

    void read_until_stopped() noexcept;
    void stop_reading();
};

void Inbox::State::read_until_stopped() noexcept {
    try {
        for (;;) {
            {
                const std::lock_guard lock(mutex);
                if (stopping) break;
            }
            ListenerResult<> pumped = listener.pump_frames(Clock::now() + READING_ROUND);
            std::vector<std::int64_t> committed;
            std::vector<LiveMessage> refused;
            if (StoreResult<> done = listener.commit_ready(committed); !done) {
                // A spool that cannot be written does not silence the agent: the frame goes to
                // it as it came, and its sender, without a receipt, keeps it too.
                for (;;) {
                    ListenerResult<std::optional<LiveMessage>> live = listener.receive(std::chrono::milliseconds::zero());
                    if (!live || !live.value()) break;
                    refused.push_back(std::move(*live.value()));
                }
            }
            const std::lock_guard lock(mutex);
            live_rows.insert(live_rows.end(), committed.begin(), committed.end());
            for (LiveMessage& message : refused) unsafe.push_back(std::move(message));
            counts = listener.counts();
            if (!pumped) failure = std::move(pumped).error();
            changed.notify_all();
            if (failure) break;
        }
    } catch (...) {
        const std::lock_guard lock(mutex);
        fatal = std::current_exception();
        changed.notify_all();
    }
    const std::lock_guard lock(mutex);
    reading = false;
    changed.notify_all();
}

void Inbox::State::stop_reading() {
    {
        const std::lock_guard lock(mutex);
        stopping = true;
    }
    if (reader.joinable()) reader.join();
}

ListenerResult<Inbox> Inbox::open(std::string_view owl_id, ListenerOptions options) {
    ListenerResult<AgentListener> listener = AgentListener::open_giving(owl_id, options,
                                                                         AgentListener::Receipts::AfterCommit);
    if (!listener) return failure_of(std::move(listener));
    auto state = std::make_unique<State>(std::move(listener).value());
    state->reading = true;
    State* reading = state.get();
    state->reader = std::thread([reading] { reading->read_until_stopped(); });
    return Inbox(std::move(state));
}

Inbox::Inbox(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}

Inbox::Inbox(Inbox&& other) noexcept = default;

Inbox& Inbox::operator=(Inbox&& other) noexcept {
    if (this != &other) {
        ignore_result(close(), "the inbox being replaced loses a failure only; its frames are committed");
        state_ = std::move(other.state_);
    }
    return *this;
}

Inbox::~Inbox() { ignore_result(close(), "a destructor cannot report; close() first to see the failure"); }

std::string Inbox::address() const { return state_ ? state_->listener.address() : std::string(); }

ListenerCounts Inbox::counts() const {
    if (!state_) return {};
    const std::lock_guard lock(state_->mutex);
    return state_->counts;
}

ListenerResult<> Inbox::close() {
    if (!state_) return {};
    state_->stop_reading();
    state_->closed = true;
    ListenerResult<> closed = state_->listener.close();
    state_->counts = state_->listener.counts();
    return closed;
}

ListenerResult<std::optional<InboxMessage>> Inbox::next(std::chrono::milliseconds timeout) {
    if (!state_)
        return Failure{ListenerError::socket("the inbox is closed", std::make_error_code(std::errc::not_connected))};
    State& state = *state_;
    if (state.closed)
        return Failure{ListenerError::socket("the inbox is closed", std::make_error_code(std::errc::not_connected))};
    const Clock::time_point deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds::zero());
    for (;;) {
        std::vector<std::int64_t> live_rows;
        {
            std::unique_lock lock(state.mutex);
            if (state.fatal) std::rethrow_exception(std::exchange(state.fatal, nullptr));
            if (!state.unsafe.empty()) {
                LiveMessage message = std::move(state.unsafe.front());
                state.unsafe.pop_front();
                return std::optional<InboxMessage>(InboxMessage{DeliveryRoute::Live, std::move(message.from_id),
                                                                std::move(message.body), std::nullopt, std::nullopt});
            }
            live_rows = state.live_rows;
        }
        const Clock::time_point now = Clock::now();
        if (!live_rows.empty() || now >= state.next_marker_look || now >= state.next_spool_take) {
            // Whatever holds the marker's name counts: the take finds out whether rows wait.
            const bool take = !live_rows.empty() || now >= state.next_spool_take ||
                              platform::name_exists(state.perch.marker_file());
            state.next_marker_look = now + INBOX_MARKER_INTERVAL;
            if (take) {
                state.next_spool_take = now + INBOX_SPOOL_INTERVAL;
                StoreResult<std::vector<SpoolMessage>> taken = spool_take_at(state.perch.dir(), 1, spool_now_secs());
                if (!taken) return Failure{ListenerError::store(std::move(taken).error())};
                if (!taken->empty()) {
                    SpoolMessage& row = taken->front();
                    DeliveryRoute route = DeliveryRoute::Spooled;
                    {
                        const std::lock_guard lock(state.mutex);
                        const auto live = std::find(state.live_rows.begin(), state.live_rows.end(), row.id);
                        if (live != state.live_rows.end()) {
                            route = DeliveryRoute::Live;
                            state.live_rows.erase(live);
                        }
                    }
                    // More rows may wait: the next call looks again at once.
                    state.next_marker_look = now;
                    return std::optional<InboxMessage>(InboxMessage{route, std::move(row.from_id), std::move(row.body),
                                                                    row.id, row.created_at});
                }
                // Rows committed from frames but taken by someone else meanwhile are no news.
                const std::lock_guard lock(state.mutex);
                state.live_rows.clear();
            }
        }
        std::unique_lock lock(state.mutex);
        if (state.failure && state.unsafe.empty() && state.live_rows.empty()) return Failure{*state.failure};
        if (Clock::now() >= deadline) return std::optional<InboxMessage>();
        state.changed.wait_until(lock, std::min(deadline, state.next_marker_look), [&] {
            return !state.live_rows.empty() || !state.unsafe.empty() || state.fatal || !state.reading;
        });
    }
}

}  // namespace qor
