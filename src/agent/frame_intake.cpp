// The listener's sockets and frames, pumped one wait at a time.
#include "agent/frame_intake.h"

#include <algorithm>
#include <utility>

#include "agent/live_timing.h"
#include "common/protocol.h"

namespace qor {
namespace {

// The reads of a connection: the first ones, which take the length and the header line (and
// the whole of a small frame) through the scratch buffer; those straight into a body; and the
// last bytes of a frame, again through the scratch buffer. At most ROUND_SHARE is read from
// one connection in one round, so a fast large frame cannot keep the others (and the
// caller's deadline) waiting.
constexpr std::size_t FIRST_READ = 4 * 1024;
constexpr std::size_t DIRECT_READ = 256 * 1024;
constexpr std::size_t LAST_BYTES_THROUGH_SCRATCH = 4 * 1024;
constexpr std::size_t SCRATCH = FIRST_READ + 8;
constexpr std::size_t ROUND_SHARE = 1024 * 1024;
// Frames up to SMALL_FRAME have SMALL_LANE of the byte cap that larger ones never take.
constexpr std::size_t SMALL_FRAME = 1024 * 1024;
constexpr std::size_t SMALL_LANE = 16 * 1024 * 1024;
// How long accepting is put off after the system had no descriptor or buffer for it.
constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};
// At the connection cap, how often the system's queue is looked at for a connection waiting
// for a slot, and how long a frame is waited on before it can be judged behind its schedule.
constexpr std::chrono::milliseconds AT_CAP_LOOK{100};
constexpr std::chrono::milliseconds SCHEDULE_JUDGED_AFTER{500};
// Where the system cannot wait for the interrupt beside the sockets, how long a round waits at
// most, so that a raised interrupt is noticed soon.
constexpr std::chrono::milliseconds INTERRUPT_ROUND{100};

}  // namespace

struct FrameIntake::Connection {
    Connection(platform::TcpStream taken, std::size_t max_frame_bytes) noexcept
        : stream(std::move(taken)), reader(max_frame_bytes) {}

    platform::TcpStream stream;
    FrameReader reader;
    // How long the whole frame may take, counted in time the listener waited on it (as the
    // idle limit is, so a pause between two receives is free): 5 s, and once its length is
    // known 5 s plus the length at 1 MiB/s, the limits a sender's own write keeps to. A peer
    // slower than that, however steadily it trickles, gives its slot and its room back.
    Clock::duration allowed = LIVE_WRITE_STALL_LIMIT;
    Clock::duration waited_in_all{0};
    Clock::duration waited{0};      // waited on without a byte since the last one came
    std::size_t held = 0;           // what it counts against the byte cap
    bool admitted = false;          // its whole length is reserved
    bool waiting_for_room = false;  // not read until the byte cap has room for it
    bool closed = false;
};

Result<std::unique_ptr<FrameIntake>, std::error_code> FrameIntake::listen(const platform::SocketAddress& address,
                                                                          Limits limits) {
    auto socket = platform::TcpListenSocket::listen(address);
    if (!socket) return failure_of(std::move(socket));
    return std::make_unique<FrameIntake>(std::move(socket).value(), limits);
}

FrameIntake::FrameIntake(platform::TcpListenSocket socket, Limits limits)
    : socket_(std::move(socket)), local_(socket_->local_address()), limits_(limits), scratch_(SCRATCH) {}

FrameIntake::~FrameIntake() = default;

void FrameIntake::stop_listening() noexcept { socket_.reset(); }

void FrameIntake::cut_off_connections() noexcept {
    for (const auto& connection : connections_) account(*connection, 0);
    counts_.cut_at_close += connections_.size();
    connections_.clear();
}

LiveMessage FrameIntake::pop_ready() {
    ReadyFrame frame = std::move(ready_.front());
    ready_.pop_front();
    held_bytes_ -= frame.reserved;
    return std::move(frame.message);
}

void FrameIntake::account(Connection& connection, std::size_t now_held) {
    held_bytes_ = held_bytes_ - connection.held + now_held;
    connection.held = now_held;
    counts_.peak_buffered_bytes = std::max(counts_.peak_buffered_bytes, held_bytes_);
}

void FrameIntake::admit(Connection& connection, std::size_t length) {
    connection.admitted = true;
    // The room is reserved, so the buffer may be too: allocated once at the frame's length,
    // never before. An unadmitted frame pins only the few bytes it sent, whatever it announced.
    connection.reader.reserve_text();
    account(connection, length);
}

std::size_t FrameIntake::text_buffer_bytes() const noexcept {
    std::size_t total = 0;
    for (const auto& connection : connections_) total += connection->reader.buffer_bytes();
    for (const ReadyFrame& frame : ready_) total += frame.message.from_id.capacity() + frame.message.body.capacity();
    return total;
}

FrameIntake::ReadEnd FrameIntake::settle(Connection& connection, std::size_t fed, std::size_t arrived) {
    FrameReader& reader = connection.reader;
    switch (reader.state()) {
        case FrameReader::State::Bad:
            ++(reader.fault() == FrameFault::TooLong ? counts_.too_long : counts_.malformed);
            account(connection, 0);
            return ReadEnd::Closed;
        case FrameReader::State::Complete: {
            ++counts_.messages;
            // The text was read within room the cap had (or had reserved), so it fits.
            const std::size_t length = reader.announced_length().value_or(0);
            account(connection, 0);
            held_bytes_ += length;
            counts_.peak_buffered_bytes = std::max(counts_.peak_buffered_bytes, held_bytes_);
            ready_.push_back(ReadyFrame{reader.take_message(), length, std::nullopt});
            // One frame per connection: whatever follows closes it, and the message stays. (A
            // read asks for a byte more than the frame needs, so extra bytes show here.) A
            // sender that waits for a receipt writes nothing more, and its connection goes
            // with the frame.
            if (fed < arrived) ++counts_.extra_bytes;
            else if (limits_.keep_replies) ready_.back().reply.emplace(std::move(connection.stream));
            return ReadEnd::Closed;
        }
        case FrameReader::State::NeedMore: break;
    }
    const std::optional<std::uint32_t> length = reader.announced_length();
    if (length) connection.allowed = live_write_time_limit(*length);
    if (!connection.admitted && length) {
        if (fits(connection, *length)) {
            admit(connection, *length);
        } else {
            account(connection, reader.text_bytes());
            connection.waiting_for_room = true;
        }
    }
    return ReadEnd::Open;
}

FrameIntake::ReadEnd FrameIntake::read_from(Connection& connection, bool& progressed) {
    FrameReader& reader = connection.reader;
    std::size_t this_round = 0;
    while (this_round < ROUND_SHARE) {
        // What this frame may read now: its length reserved, or what the cap has room for.
        std::size_t allowed = 0;
        if (connection.admitted) {
            allowed = reader.announced_length().value_or(0) - reader.text_bytes();
        } else {
            allowed = limits_.max_buffered_bytes - std::min(held_bytes_, limits_.max_buffered_bytes);
        }
        // The bulk of a body goes straight into its place; the length, the header line and the
        // last bytes come through the scratch buffer, with one byte more than the frame needs,
        // so that bytes after the frame show.
        std::span<char> target;
        bool direct = false;
        if (allowed > LAST_BYTES_THROUGH_SCRATCH) {
            target = reader.body_space(std::min(DIRECT_READ, allowed - LAST_BYTES_THROUGH_SCRATCH));
            direct = !target.empty();
        }
        if (!direct) {
            const std::size_t want = reader.length_bytes_missing() + std::min(allowed, FIRST_READ) +
                                     (connection.admitted ? 1 : 0);
            if (!connection.admitted && allowed == 0 && reader.length_bytes_missing() == 0) {
                connection.waiting_for_room = true;
                return ReadEnd::Open;
            }
            target = {scratch_.data(), std::min(want, scratch_.size())};
        }
        auto got = connection.stream.read_some(target);
        if (direct) reader.commit_body(got && got.value() ? *got.value() : 0);
        if (!got) {
            // A reset before any byte is a connection that said nothing, like an early close.
            ++(reader.started() ? counts_.broken : counts_.silent);
            account(connection, 0);
            return ReadEnd::Closed;
        }
        if (!got.value()) return ReadEnd::Open;
        const std::size_t arrived = *got.value();
        if (arrived == 0) {
            ++(reader.started() ? counts_.cut_short : counts_.silent);
            account(connection, 0);
            return ReadEnd::Closed;
        }
        progressed = true;
        this_round += arrived;
        const std::size_t fed = direct ? arrived : reader.feed({scratch_.data(), arrived});
        if (!connection.admitted && reader.state() == FrameReader::State::NeedMore)
            account(connection, reader.text_bytes());
        if (settle(connection, fed, arrived) == ReadEnd::Closed) return ReadEnd::Closed;
        if (connection.waiting_for_room) return ReadEnd::Open;
    }
    return ReadEnd::Open;
}

bool FrameIntake::fits(const Connection& connection, std::size_t length) const noexcept {
    const std::size_t others = held_bytes_ - connection.held;
    if (others + length > limits_.max_buffered_bytes) return false;
    // Frames past SMALL_FRAME leave SMALL_LANE of the cap to the small ones, so a few peers that
    // announce large frames cannot stop everybody else's messages.
    if (length <= SMALL_FRAME) return true;
    const std::size_t large_cap = std::max(limits_.max_buffered_bytes - std::min(limits_.max_buffered_bytes, SMALL_LANE),
                                           limits_.max_frame_bytes);
    return others + length <= large_cap;
}

bool FrameIntake::all_waiting_for_room() const noexcept {
    return std::all_of(connections_.begin(), connections_.end(),
                       [](const std::unique_ptr<Connection>& connection) { return connection->waiting_for_room; });
}

void FrameIntake::admit_waiting() {
    bool large_waits = false;
    for (const auto& connection : connections_) {
        if (!connection->waiting_for_room) continue;
        const std::optional<std::uint32_t> length = connection->reader.announced_length();
        if (!length) {
            if (held_bytes_ >= limits_.max_buffered_bytes) return;
            connection->waiting_for_room = false;
            continue;
        }
        // Large frames in the order they came, so none is passed over for ever by later large
        // ones; small ones go on past a large one that waits, in their own lane of the cap.
        const bool large = *length > SMALL_FRAME;
        if (large && large_waits) continue;
        if (!fits(*connection, *length)) {
            if (!large) return;
            large_waits = true;
            continue;
        }
        connection->waiting_for_room = false;
        admit(*connection, *length);
    }
}

FrameIntake::QueueState FrameIntake::accept_from_queue(bool until_a_frame) {
    for (;;) {
        if (!socket_) return QueueState::Empty;
        if (until_a_frame && !ready_.empty()) {
            queue_left_ = true;
            return QueueState::Empty;
        }
        if (connections_.size() >= limits_.max_connections) return QueueState::AtConnectionLimit;
        auto accepted = socket_->accept();
        if (!accepted) {
            switch (platform::classify_accept_failure(accepted.error())) {
                case platform::AcceptFailure::OutOfResources:
                    ++counts_.accept_pauses;
                    accept_resumes_ = Clock::now() + ACCEPT_PAUSE;
                    return QueueState::AcceptFailed;
                // A fault of that one connection, not of the listener: the next may be fine.
                case platform::AcceptFailure::ConnectionAborted: ++counts_.accept_aborted; continue;
                // Retrying would fail the same way for ever; the caller hears of it instead.
                case platform::AcceptFailure::ListenerBroken:
                    listener_failure_ = accepted.error();
                    socket_.reset();
                    return QueueState::Empty;
            }
        }
        if (!accepted.value()) return QueueState::Empty;
        ++counts_.accepted;
        // Any local user can connect to a loopback port and name any sender: another user's
        // connection is never read. One whose owner cannot be told (its writer has closed it
        // already, as the plain sender does right after its frame) only when asked.
        const platform::SocketOwner owner = owners_.of_peer(*accepted.value()).owner;
        if (owner == platform::SocketOwner::Foreign ||
            (owner == platform::SocketOwner::Unknown && limits_.refuse_unknown_peers)) {
            ++counts_.foreign;
            continue;
        }
        auto connection = std::make_unique<Connection>(std::move(*accepted.value()), limits_.max_frame_bytes);
        // A small frame is usually there whole by now.
        bool progressed = false;
        if (read_from(*connection, progressed) == ReadEnd::Closed) continue;
        connections_.push_back(std::move(connection));
        counts_.peak_connections = std::max(counts_.peak_connections, connections_.size());
    }
}

void FrameIntake::make_room_for_queued() {
    if (!socket_) return;
    // Only a connection that waits in the system's queue is given a slot.
    platform::ReadinessWait queue;
    queue.add(socket_->native());
    if (auto queued = queue.wait(std::chrono::milliseconds::zero()); !queued || queued.value() == 0) return;
    // The one furthest behind: the smallest share of its frame come in, among those that have
    // used a larger share of their deadline, by half, than of their frame. A peer that has not
    // said its length yet is left to the idle limit; one waiting for room is not behind by its
    // own doing.
    Connection* furthest = nullptr;
    double furthest_share = 1.0;
    for (const auto& connection : connections_) {
        const std::optional<std::uint32_t> length = connection->reader.announced_length();
        if (connection->closed || connection->waiting_for_room || !length || *length == 0 ||
            connection->waited_in_all < SCHEDULE_JUDGED_AFTER)
            continue;
        const double share = static_cast<double>(connection->reader.text_bytes()) / static_cast<double>(*length);
        const double time_share = std::chrono::duration<double>(connection->waited_in_all).count() /
                                  std::chrono::duration<double>(connection->allowed).count();
        if (share < time_share / 2 && share < furthest_share) {
            furthest = connection.get();
            furthest_share = share;
        }
    }
    if (furthest == nullptr) return;
    ++counts_.too_slow;
    account(*furthest, 0);
    furthest->closed = true;
}

void FrameIntake::remove_closed() {
    std::erase_if(connections_, [this](const std::unique_ptr<Connection>& connection) {
        if (!connection->closed) return false;
        account(*connection, 0);
        return true;
    });
}

Result<void, std::error_code> FrameIntake::pump(Clock::time_point deadline, bool accepting) {
    // No connection can come any more: waiting for one would only hide why.
    if (accepting && listener_failure_) return Failure{*listener_failure_};
    admit_waiting();
    // Connections left in the queue for a frame to be taken first are taken up before any
    // wait: the wait would only say that they are there.
    if (std::exchange(queue_left_, false) && accepting && ready_.empty()) {
        accept_from_queue(true);
        if (!ready_.empty()) {
            remove_closed();
            return {};
        }
    }
    const Clock::time_point start = Clock::now();
    // While a frame waits to be taken no connection is accepted (see accept_from_queue), so
    // the listening socket is not waited on either: it would wake the wait at once.
    const bool may_accept = accepting && socket_ && connections_.size() < limits_.max_connections && ready_.empty();
    const bool listen_now = may_accept && start >= accept_resumes_;

    wait_.clear();
    waited_on_.clear();
    if (listen_now) wait_.add(socket_->native());
    Clock::duration limit = std::max(deadline - start, Clock::duration::zero());
    for (const auto& connection : connections_) {
        if (connection->waiting_for_room) continue;
        wait_.add(connection->stream.native());
        waited_on_.push_back(connection.get());
        limit = std::min(limit,
                         std::max(Clock::duration(LIVE_IDLE_LIMIT) - connection->waited, Clock::duration::zero()));
        limit = std::min(limit, std::max(connection->allowed - connection->waited_in_all, Clock::duration::zero()));
    }
    if (may_accept && !listen_now) limit = std::min(limit, accept_resumes_ - start);
    const bool at_cap = accepting && socket_ && connections_.size() >= limits_.max_connections;
    if (at_cap) limit = std::min(limit, Clock::duration(AT_CAP_LOOK));
    const std::optional<std::size_t> interrupt_at = interrupt_ ? wait_.add_signal(*interrupt_) : std::nullopt;
    if (interrupt_ && !interrupt_at) limit = std::min(limit, Clock::duration(INTERRUPT_ROUND));

    auto waited = wait_.wait(std::chrono::ceil<std::chrono::milliseconds>(limit));
    if (!waited) return failure_of(std::move(waited));
    // Lowered here, so that the next round waits again; the caller looks at why it was raised.
    if (interrupt_at && wait_.ready(*interrupt_at)) interrupt_->wait(std::chrono::milliseconds::zero());
    const Clock::duration elapsed = Clock::now() - start;

    const std::size_t first = listen_now ? 1 : 0;
    for (std::size_t i = 0; i < waited_on_.size(); ++i) {
        Connection& connection = *waited_on_[i];
        bool progressed = false;
        if (wait_.ready(first + i) && read_from(connection, progressed) == ReadEnd::Closed) connection.closed = true;
        connection.waited = progressed ? Clock::duration::zero() : connection.waited + elapsed;
        connection.waited_in_all += elapsed;
    }
    // A queue left full or failing, or left for a frame to be taken first, is taken up again by
    // a later round.
    if (listen_now && wait_.ready(0)) accept_from_queue(true);

    // Idleness is judged only after a last look at what may have come meanwhile.
    for (Connection* connection : waited_on_) {
        if (connection->closed || connection->waited < LIVE_IDLE_LIMIT) continue;
        bool progressed = false;
        if (read_from(*connection, progressed) == ReadEnd::Closed) {
            connection->closed = true;
        } else if (progressed) {
            connection->waited = Clock::duration::zero();
        } else {
            ++counts_.idle;
            connection->closed = true;
        }
    }
    // A frame that has not come whole by its deadline is dropped, whether its peer waits or
    // trickles; one waiting for room is not its peer's fault and keeps its place.
    for (const auto& connection : connections_) {
        if (connection->closed || connection->waiting_for_room || connection->waited_in_all < connection->allowed)
            continue;
        ++counts_.too_slow;
        account(*connection, 0);
        connection->closed = true;
    }
    if (at_cap) make_room_for_queued();
    remove_closed();
    if (accepting && listener_failure_) return Failure{*listener_failure_};
    return {};
}

}  // namespace qor
