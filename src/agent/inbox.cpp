// An agent's inbox: a reading thread that turns every live frame into a spool row before its
// receipt, and the one ordered sequence of the spool's rows.
#include <qor/agent_listener.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <qor/registry.h>
#include <qor/spool.h>

#include "agent/frame_intake.h"
#include "agent/kept_stores.h"
#include "agent/live_timing.h"
#include "common/spool_connection.h"
#include "common/spool_internal.h"
#include "common/spool_repair_internal.h"
#include "platform/platform.h"

namespace qor {
namespace {

using Clock = std::chrono::steady_clock;

ListenerError closed_inbox() {
    return ListenerError::socket("the inbox is closed", std::make_error_code(std::errc::not_connected));
}

// How often the reading thread looks whether another inbox of the agent has registered since.
// The reading thread's wait ends for nothing else while no frame comes: a close ends it through
// the reading thread's own signal. The look for rows without a marker (INBOX_SPOOL_INTERVAL)
// is due at the same moments, so an idle inbox wakes once a second.
constexpr std::chrono::seconds TAKEOVER_LOOK{1};
static_assert(TAKEOVER_LOOK == INBOX_SPOOL_INTERVAL, "one wake-up a second serves both looks");

// The waiting rows read at once, and the bodies' bytes after which a read stops: a backlog is
// drained a batch per read, and a batch of large bodies does not pin their sum in memory.
constexpr std::size_t BATCH_ROWS = 256;
constexpr std::size_t BATCH_BODY_BYTES = 4 * 1024 * 1024;

// How long the marker's watcher waits at most before it waits again: it is woken to stop, so
// this only bounds one call of the system's wait.
constexpr std::chrono::hours WATCH_ROUND{24};

// How often a broken spool is reported again after its first report.
constexpr std::chrono::seconds BROKEN_SPOOL_REPORT_INTERVAL{60};

}  // namespace

struct Inbox::State {
    State(AgentListener opened, platform::WakeSignal signal, platform::WakeSignal stop_signal,
          platform::WakeSignal reader_signal)
        : reader_wake(std::move(reader_signal)),
          listener(std::move(opened)),
          perch(listener.perch()),
          reads(listener.home_, perch),
          wake(std::move(signal)),
          watch_stop(std::move(stop_signal)) {}

    // Raised to end the reading thread's wait for frames: by stop_reading(). Made before the
    // listener, whose rounds wait on it, and gone after it.
    const platform::WakeSignal reader_wake;
    // The reading thread's alone while it runs, with the stores it keeps open (its commits and
    // the registry's row); the caller's once it has been joined.
    AgentListener listener;
    const Perch perch;
    // The caller's own kept connection to the spool, for what it reads and acks.
    KeptSpool reads;

    // Raised by the reading thread when a message may be there (a commit, a refused frame, a
    // failure, and once a second for rows that came without a marker), and by wake().
    const platform::WakeSignal wake;
    std::atomic<bool> woken{false};
    // Set by the caller's thread while its reads of the spool find it broken: the reading
    // thread then hands the frames over as they come, as it does when the spool cannot be
    // written, since a row committed to a spool that cannot be read would never come out.
    std::atomic<bool> spool_broken{false};
    // Set with each raise of wake by the reading thread, lowered by the caller just before it
    // lowers wake and looks at the state: while it is set the caller has yet to look, so
    // another commit raises nothing more (one system call saved per message while the caller
    // is busy). Set also means wake is raised or the caller is about to look.
    std::atomic<bool> handed_over{false};
    // Set by the reading thread when the look for rows without a marker is due and may find
    // one: another connection committed to the spool since its last look, or a lease handed
    // out may have run out (leases_out, kept by the caller). The caller's own wait has no timer
    // for that look while the marker is watched, so an idle inbox wakes one thread a second.
    std::atomic<bool> sweep_due{false};
    std::atomic<bool> leases_out{false};

    // The marker's watcher: a thread that waits in the system for the marker to be written,
    // then raises wake, so that a spooled row is taken at once rather than at the next look.
    // Without a watch (the system refused one) the caller looks at the marker every
    // INBOX_MARKER_INTERVAL instead.
    std::optional<platform::DirectoryWatch> watch;
    const platform::WakeSignal watch_stop;
    std::atomic<bool> marker_written{false};
    std::atomic<bool> watch_stopping{false};
    std::thread watcher;

    // Held by the reading thread from before it commits frames until their rows are in
    // live_rows, and by the caller to tell a row's route: a row it read from the spool the
    // moment its commit ended (woken by the marker, say) is still told Live. Taken before mutex.
    std::mutex commit_mutex;
    mutable std::mutex mutex;
    // Guarded by mutex:
    std::vector<std::int64_t> live_rows;  // rows committed from frames, not yet handed out
    std::deque<LiveMessage> unsafe;       // frames the spool refused, handed over as they came
    std::optional<ListenerError> failure;
    std::exception_ptr fatal;
    std::optional<std::string> superseded_by;  // the address of the inbox that took over
    ListenerCounts counts;
    bool stopping = false;
    bool reading = false;

    // The caller's alone:
    bool closed = false;
    std::optional<std::chrono::milliseconds> lease;
    std::vector<std::pair<std::int64_t, std::optional<Clock::time_point>>> handed_out;  // not acked yet
    std::deque<SpoolMessage> batch;  // waiting rows read at once and not handed out yet
    Clock::time_point next_marker_look{};
    Clock::time_point next_spool_take{};
    bool look_again = false;  // a row was handed out: more may wait
    std::optional<Clock::time_point> broken_spool_reported;
    std::thread reader;

    // What next() reports of a failed read of the spool. A broken spool does not silence the
    // agent: its fault is reported once, naming the file, then at most every
    // BROKEN_SPOOL_REPORT_INTERVAL, and in between nothing is reported and the live messages
    // keep coming as the spool refuses them. Any other failure is reported as it is.
    std::optional<ListenerError> spool_failure(StoreError error) {
        if (!is_broken_spool_error(error)) return ListenerError::store(std::move(error));
        spool_broken.store(true);
        const Clock::time_point now = Clock::now();
        if (broken_spool_reported && now - *broken_spool_reported < BROKEN_SPOOL_REPORT_INTERVAL) return std::nullopt;
        broken_spool_reported = now;
        return ListenerError::store(naming_broken_spool(std::move(error), perch.spool_file(), perch.owl_id()));
    }

    // Tells the caller that something new is in the state (see handed_over).
    void hand_over() noexcept {
        if (!handed_over.exchange(true)) wake.raise();
    }

    void read_until_stopped() noexcept;
    void watch_marker() noexcept;
    void stop_reading();
    void stop_watching() noexcept;
};

void Inbox::State::watch_marker() noexcept {
    while (!watch_stopping.load()) {
        if (watch->wait(WATCH_ROUND, watch_stop) == platform::DirectoryWatch::Wake::Changed) {
            marker_written.store(true);
            wake.raise();
        }
    }
}

void Inbox::State::stop_watching() noexcept {
    watch_stopping.store(true);
    watch_stop.raise();
    if (watcher.joinable()) watcher.join();
}

void Inbox::State::read_until_stopped() noexcept {
    try {
        Clock::time_point next_takeover_look = Clock::now() + TAKEOVER_LOOK;
        Clock::time_point next_sweep = Clock::now() + INBOX_SPOOL_INTERVAL;
        bool taken_over = false;
        for (;;) {
            {
                const std::lock_guard lock(mutex);
                if (stopping) break;
            }
            // A newer inbox of the agent holds the row now: senders go there, and this one
            // stops taking connections, reads those it took to their end and commits them.
            // Only a registry that another connection changed since the last look can hold
            // another row; the look at its version costs no read of a page.
            if (!taken_over && Clock::now() >= next_takeover_look) {
                next_takeover_look = Clock::now() + TAKEOVER_LOOK;
                const std::optional<std::string> registered =
                    listener.stores_->registry.changed_since_last_look()
                        ? listener.stores_->registry.lookup_address(perch.owl_id())
                        : std::nullopt;
                if (registered && *registered != listener.address()) {
                    taken_over = true;
                    listener.stop_accepting();
                    const std::lock_guard lock(mutex);
                    superseded_by = *registered;
                }
            }
            // No round of its own: a frame, a look that is due or stop_reading() ends the wait.
            const Clock::time_point until = taken_over ? next_sweep : std::min(next_takeover_look, next_sweep);
            ListenerResult<> pumped = listener.pump_frames(until);
            // The look for rows without a marker wakes the caller only when it may find one.
            bool sweep = false;
            if (Clock::now() >= next_sweep) {
                next_sweep = Clock::now() + INBOX_SPOOL_INTERVAL;
                sweep = leases_out.load() || listener.stores_->spool.changed_since_last_look();
                if (sweep) sweep_due.store(true);
            }
            std::vector<std::int64_t> committed;
            std::vector<LiveMessage> refused;
            // Held from before the commits until their rows are in live_rows (see commit_mutex).
            const std::lock_guard committing(commit_mutex);
            if (spool_broken.load() || !listener.commit_ready(committed)) {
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
            if (!committed.empty() || !refused.empty() || failure || sweep) hand_over();
            if (failure) break;
        }
    } catch (...) {
        const std::lock_guard lock(mutex);
        fatal = std::current_exception();
    }
    {
        const std::lock_guard lock(mutex);
        reading = false;
    }
    handed_over.store(true);
    wake.raise();
}

void Inbox::State::stop_reading() {
    {
        const std::lock_guard lock(mutex);
        stopping = true;
    }
    reader_wake.raise();
    if (reader.joinable()) reader.join();
}

ListenerResult<Inbox> Inbox::open(std::string_view owl_id, ListenerOptions options) {
    ListenerResult<AgentListener> listener = AgentListener::open_giving(owl_id, options,
                                                                         AgentListener::Receipts::AfterCommit);
    if (!listener) return failure_of(std::move(listener));
    Result<platform::WakeSignal, std::error_code> signal = platform::WakeSignal::create();
    if (!signal) return Failure{ListenerError::socket("cannot make the inbox's wake signal", signal.error())};
    Result<platform::WakeSignal, std::error_code> stop_signal = platform::WakeSignal::create();
    if (!stop_signal) return Failure{ListenerError::socket("cannot make the inbox's wake signal", stop_signal.error())};
    Result<platform::WakeSignal, std::error_code> reader_signal = platform::WakeSignal::create();
    if (!reader_signal)
        return Failure{ListenerError::socket("cannot make the inbox's wake signal", reader_signal.error())};
    auto state = std::make_unique<State>(std::move(listener).value(), std::move(signal).value(),
                                         std::move(stop_signal).value(), std::move(reader_signal).value());
    state->listener.intake_->interrupt_with(&state->reader_wake);
    ignore_result(state->reads.hold(false), "the first read opens the spool again and reports why it cannot");
    // Set before the first look at the spool (the first next() takes at once), so that no
    // marker written after that look goes unnoticed.
    if (auto watch = platform::DirectoryWatch::create(state->perch.dir(), HAS_MESSAGES_MARKER)) {
        state->watch = std::move(watch).value();
        State* watching = state.get();
        state->watcher = std::thread([watching] { watching->watch_marker(); });
    }
    state->reading = true;
    State* reading = state.get();
    try {
        state->reader = std::thread([reading] { reading->read_until_stopped(); });
    } catch (...) {
        state->stop_watching();
        throw;
    }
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

void Inbox::wake() const noexcept {
    if (!state_) return;
    state_->woken.store(true);
    state_->wake.raise();
}

std::intptr_t Inbox::wait_handle() const noexcept { return state_ ? state_->wake.native() : -1; }

ListenerCounts Inbox::counts() const {
    if (!state_) return {};
    const std::lock_guard lock(state_->mutex);
    return state_->counts;
}

ListenerResult<> Inbox::close() {
    if (!state_) return {};
    state_->stop_reading();
    state_->stop_watching();
    state_->closed = true;
    state_->reads.release();
    state_->batch.clear();
    ListenerResult<> closed = state_->listener.close();
    state_->counts = state_->listener.counts();
    return closed;
}

void Inbox::set_lease(std::optional<std::chrono::milliseconds> lease) noexcept {
    if (state_) state_->lease = lease;
}

ListenerResult<std::uint64_t> Inbox::ack(std::span<const std::int64_t> ids) {
    if (!state_) return Failure{closed_inbox()};
    StoreResult<std::uint64_t> acked = state_->reads.ack(ids, spool_now_secs());
    if (!acked) return Failure{ListenerError::store(std::move(acked).error())};
    const auto named = [&](std::int64_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
    std::erase_if(state_->handed_out, [&](const auto& held) { return named(held.first); });
    std::erase_if(state_->batch, [&](const SpoolMessage& row) { return named(row.id); });
    return acked.value();
}

ListenerResult<std::optional<InboxMessage>> Inbox::next(std::chrono::milliseconds timeout) {
    return next_message(timeout, false);
}

ListenerResult<std::optional<InboxMessage>> Inbox::take(std::chrono::milliseconds timeout) {
    return next_message(timeout, true);
}

namespace {

// The first waiting row that is not held back for this inbox, or nothing: from the batch read
// before, or, when that is used up, from a new read of the next batch.
StoreResult<std::optional<SpoolMessage>> next_not_held(
    KeptSpool& reads, std::deque<SpoolMessage>& batch,
    std::vector<std::pair<std::int64_t, std::optional<Clock::time_point>>>& handed_out) {
    if (batch.empty()) {
        const Clock::time_point now = Clock::now();
        // A lease that ran out hands its row out again.
        std::erase_if(handed_out, [&](const auto& held) { return held.second && *held.second <= now; });
        const auto held = [&](std::int64_t id) {
            return std::any_of(handed_out.begin(), handed_out.end(), [&](const auto& entry) { return entry.first == id; });
        };
        StoreResult<std::vector<SpoolMessage>> pending =
            reads.pending(handed_out.size() + BATCH_ROWS, spool_now_secs(), BATCH_BODY_BYTES, held);
        if (!pending) return failure_of(std::move(pending));
        for (SpoolMessage& row : pending.value()) batch.push_back(std::move(row));
    }
    if (batch.empty()) return std::optional<SpoolMessage>();
    SpoolMessage row = std::move(batch.front());
    batch.pop_front();
    return std::optional<SpoolMessage>(std::move(row));
}

}  // namespace

ListenerResult<std::optional<InboxMessage>> Inbox::next_message(std::chrono::milliseconds timeout, bool take_it) {
    if (!state_ || state_->closed) return Failure{closed_inbox()};
    State& state = *state_;
    const Clock::time_point deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds::zero());
    for (;;) {
        // What raised the signal so far is in the state looked at now; a hand-over after this
        // raises it again.
        state.handed_over.store(false);
        state.wake.wait(std::chrono::milliseconds::zero());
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
        const bool watched = state.watch.has_value();
        const bool marker_written = state.marker_written.exchange(false);
        // The periodic look (due by the reading thread's clock or by the caller's) reads only a
        // spool another connection changed since the last look, or one where a lease may have
        // run out.
        const bool sweep_due = state.sweep_due.exchange(false) || now >= state.next_spool_take;
        const bool sweep = sweep_due &&
                           (std::any_of(state.handed_out.begin(), state.handed_out.end(),
                                        [](const auto& held) { return held.second.has_value(); }) ||
                            state.reads.changed_since_last_look());
        if (sweep_due && !sweep) state.next_spool_take = now + INBOX_SPOOL_INTERVAL;
        const bool soon = !live_rows.empty() || !state.batch.empty() || std::exchange(state.look_again, false) ||
                          marker_written || sweep;
        if (soon || (!watched && now >= state.next_marker_look)) {
            // Whatever holds the marker's name counts: the take finds out whether rows wait.
            const bool take = soon || platform::name_exists(state.perch.marker_file());
            state.next_marker_look = now + INBOX_MARKER_INTERVAL;
            if (take) {
                state.next_spool_take = now + INBOX_SPOOL_INTERVAL;
                std::optional<SpoolMessage> found;
                if (take_it) {
                    // At most once: each row is taken in its own transaction, never a batch
                    // that a kill would lose; what was read for next() may be taken now.
                    state.batch.clear();
                    StoreResult<std::vector<SpoolMessage>> taken = state.reads.take(1, spool_now_secs());
                    if (!taken) {
                        if (auto report = state.spool_failure(std::move(taken).error())) return Failure{*report};
                    } else {
                        state.spool_broken.store(false);
                        if (!taken->empty()) found = std::move(taken->front());
                    }
                } else {
                    StoreResult<std::optional<SpoolMessage>> pending =
                        next_not_held(state.reads, state.batch, state.handed_out);
                    if (!pending) {
                        if (auto report = state.spool_failure(std::move(pending).error())) return Failure{*report};
                    } else {
                        state.spool_broken.store(false);
                        found = std::move(pending).value();
                    }
                    if (found) {
                        std::optional<Clock::time_point> until;
                        if (state.lease) until = Clock::now() + *state.lease;
                        state.handed_out.emplace_back(found->id, until);
                        if (until) state.leases_out.store(true);
                    }
                }
                if (found) {
                    SpoolMessage& row = *found;
                    DeliveryRoute route = DeliveryRoute::Spooled;
                    {
                        // A row the caller found, the reading thread has committed: waiting for
                        // commit_mutex lets it name the row in live_rows first.
                        const std::lock_guard committed(state.commit_mutex);
                        const std::lock_guard lock(state.mutex);
                        const auto live = std::find(state.live_rows.begin(), state.live_rows.end(), row.id);
                        if (live != state.live_rows.end()) {
                            route = DeliveryRoute::Live;
                            state.live_rows.erase(live);
                        }
                    }
                    // More rows may wait: the next call looks again at once.
                    state.look_again = true;
                    return std::optional<InboxMessage>(InboxMessage{route, std::move(row.from_id), std::move(row.body),
                                                                    row.id, row.created_at});
                }
                // Rows committed from frames before this look, and not found by it, were taken
                // by someone else meanwhile: no news. Rows committed since stay to be found.
                const std::lock_guard lock(state.mutex);
                std::erase_if(state.live_rows, [&](std::int64_t id) {
                    return std::find(live_rows.begin(), live_rows.end(), id) != live_rows.end();
                });
            }
        }
        state.leases_out.store(std::any_of(state.handed_out.begin(), state.handed_out.end(),
                                           [](const auto& held) { return held.second.has_value(); }));
        {
            const std::lock_guard lock(state.mutex);
            if (state.failure && state.unsafe.empty() && state.live_rows.empty()) return Failure{*state.failure};
            if (state.superseded_by && state.unsafe.empty() && state.live_rows.empty())
                return Failure{ListenerError::superseded(*state.superseded_by)};
            if (!state.reading && state.live_rows.empty() && state.unsafe.empty() && !state.fatal)
                return Failure{ListenerError::socket("the inbox stopped reading", std::make_error_code(std::errc::not_connected))};
        }
        if (state.woken.exchange(false) || Clock::now() >= deadline) return std::optional<InboxMessage>();
        // With the watch, the marker wakes the wait, and the reading thread's once-a-second
        // hand-over the slow look for rows without one; without it the caller looks itself.
        const auto until = watched ? deadline : std::min(deadline, state.next_marker_look);
        state.wake.wait(std::chrono::ceil<std::chrono::milliseconds>(std::max(until - Clock::now(), Clock::duration{})));
        if (state.woken.exchange(false)) {
            // The wait lowered the signal; a hand-over it took along is kept raised for whoever
            // waits on the handle, since this call returns without looking.
            if (state.handed_over.load()) state.wake.raise();
            return std::optional<InboxMessage>();
        }
    }
}

}  // namespace qor
