// The live listener of one agent: registration, receiving, and a close that loses nothing a
// sender was told went live.
#include <qor/agent_listener.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include <qor/delivery.h>
#include <qor/registry.h>
#include <qor/spool.h>

#include "agent/frame_intake.h"
#include "agent/kept_stores.h"
#include "base/describe_error.h"
#include "base/time_text.h"
#include "common/protocol_receipt.h"
#include "base/printable_text.h"
#include "common/owlery_places.h"
#include "common/registry_internal.h"
#include "common/spool_internal.h"
#include "platform/platform.h"

namespace qor {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t MIN_FRAME_LIMIT = 16 * 1024 * 1024;
// While closing, how long one round waits at most, so a deadline in between is noticed.
constexpr std::chrono::milliseconds CLOSING_ROUND{250};
// How long a close goes on taking what is queued and reading what it took (after the grace,
// when one was asked for), whatever a peer does: a peer still sending then (a trickler) is cut
// off, its partial frame with it; every whole frame read by then is kept.
constexpr std::chrono::seconds CLOSE_DRAIN_LIMIT{2};

platform::SocketAddress loopback(ListenerOptions::Host host, std::uint16_t port) {
    platform::SocketAddress address;
    if (host == ListenerOptions::Host::V6Loopback) {
        address.family = platform::SocketAddress::Family::V6;
        address.bytes[15] = 1;
    } else {
        address.family = platform::SocketAddress::Family::V4;
        address.bytes[0] = 127;
        address.bytes[3] = 1;
    }
    address.port = port;
    return address;
}

std::string address_text(ListenerOptions::Host host, std::uint16_t port) {
    const std::string port_text = std::to_string(port);
    return host == ListenerOptions::Host::V6Loopback ? "[::1]:" + port_text : "127.0.0.1:" + port_text;
}

FrameIntake::Limits limits_of(const ListenerOptions& options) {
    FrameIntake::Limits limits;
    limits.max_frame_bytes = std::clamp<std::size_t>(options.max_frame_bytes, MIN_FRAME_LIMIT,
                                                     std::numeric_limits<std::uint32_t>::max());
    limits.max_connections = std::max<std::size_t>(options.max_connections, 1);
    limits.max_buffered_bytes = std::max(options.max_buffered_bytes, limits.max_frame_bytes);
    limits.refuse_unknown_peers = options.refuse_unknown_peers;
    return limits;
}

ListenerError closed_error() {
    return ListenerError::socket("the listener is closed", std::make_error_code(std::errc::not_connected));
}

ListenerError wait_error(const std::string& address, std::error_code cause) {
    return ListenerError::socket("cannot wait for live frames on " + address, cause);
}

}  // namespace

ListenerError ListenerError::socket(std::string what, std::error_code cause) {
    ListenerError error(Kind::Socket, std::move(what));
    error.cause = cause;
    return error;
}

ListenerError ListenerError::store(StoreError error) {
    ListenerError wrapped(Kind::Store, {});
    wrapped.store_error = std::move(error);
    return wrapped;
}

ListenerError ListenerError::superseded(std::string address) {
    return ListenerError(Kind::Superseded, "another inbox of the agent took over at " + std::move(address));
}

std::string ListenerError::describe() const {
    if (store_error) return store_error->describe();
    if (kind == Kind::Superseded) return printable_text(message);
    return printable_text("socket error: " + message + ": " + describe_error(cause));
}

ListenerResult<AgentListener> AgentListener::open(std::string_view owl_id, ListenerOptions options) {
    return open_giving(owl_id, options, Receipts::None);
}

namespace {

// Writes the mark of this registration into the perch, before the row: from then on a sender
// that finds both waits for receipts. The mark's text, or nothing when it could not be
// written; the listener then gives no receipts and senders expect none.
std::optional<std::string> write_listener_mark(const Home& home, const Perch& perch, const ListenerMark& mark) {
    const std::optional<std::string> text = listener_mark_text(mark);
    if (!text) return std::nullopt;
    home.create_owlery();
    if (!platform::create_directories(perch.dir())) return std::nullopt;
    if (!platform::replace_file(perch.listener_mark_file(), *text)) return std::nullopt;
    return text;
}

// Removes the mark after the row, while it is still this registration's: a newer inbox of the
// agent may have written its own meanwhile.
void remove_listener_mark(const Perch& perch, const std::string& text) {
    auto file = platform::ReadableFile::open(perch.listener_mark_file());
    if (!file) return;
    auto held = file->read_all();
    if (!held || held.value() != text) return;
    ignore_result(platform::remove_regular_file(perch.listener_mark_file()),
                  "a mark left behind names a row that is gone, so no sender trusts it");
}

}  // namespace

ListenerResult<AgentListener> AgentListener::open_giving(std::string_view owl_id, ListenerOptions options,
                                                       Receipts receipts) {
    const Home home = Home::resolve();
    // Frames are kept in the agent's spool when it closes: an id without one is refused first.
    Result<Perch, StoreError> perch = perch_or_refusal(home, owl_id);
    if (!perch) return Failure{ListenerError::store(std::move(perch).error())};
    FrameIntake::Limits limits = limits_of(options);
    limits.keep_replies = receipts == Receipts::AfterCommit;
    auto intake = FrameIntake::listen(loopback(options.host, options.port), limits);
    if (!intake) {
        return Failure{ListenerError::socket("cannot listen on " + address_text(options.host, options.port),
                                             std::move(intake).error())};
    }
    std::string address = address_text(options.host, intake.value()->local_address().port);
    const auto started = std::chrono::system_clock::now();
    std::optional<std::string> mark;
    if (receipts == Receipts::AfterCommit)
        mark = write_listener_mark(home, perch.value(), {platform::current_pid(), address, rfc3339_utc(started)});
    if (StoreResult<> registered = register_agent_in(home, perch.value(), address, platform::current_pid(), started);
        !registered) {
        if (mark) remove_listener_mark(perch.value(), *mark);
        return Failure{ListenerError::store(std::move(registered).error())};
    }
    const std::chrono::milliseconds grace = std::max(options.close_grace, std::chrono::milliseconds::zero());
    AgentListener listener(home, std::move(perch).value(), std::move(intake).value(), std::move(address), grace);
    listener.mark_ = std::move(mark);
    // Held from now on, so that no sender's call is the last connection to either store. An
    // inbox commits every frame, so its spool is made now; a plain listener's only when it
    // exists. A store that cannot be opened now is opened by the first call that needs it.
    listener.stores_->registry.hold();
    ignore_result(listener.stores_->spool.hold(receipts == Receipts::AfterCommit),
                  "the first commit opens the spool again and reports why it cannot");
    return listener;
}

AgentListener::AgentListener(Home home, Perch perch, std::unique_ptr<FrameIntake> intake, std::string address,
                             std::chrono::milliseconds close_grace)
    : home_(std::move(home)),
      perch_(std::move(perch)),
      intake_(std::move(intake)),
      stores_(std::make_unique<KeptStores>(home_, perch_)),
      address_(std::move(address)),
      close_grace_(close_grace) {}

AgentListener::AgentListener(AgentListener&& other) noexcept
    : home_(std::move(other.home_)),
      perch_(std::move(other.perch_)),
      intake_(std::move(other.intake_)),
      stores_(std::move(other.stores_)),
      address_(std::move(other.address_)),
      mark_(std::move(other.mark_)),
      close_grace_(other.close_grace_),
      closed_(other.closed_) {}

AgentListener& AgentListener::operator=(AgentListener&& other) noexcept {
    if (this != &other) {
        ignore_result(close(), "the listener being replaced loses a failure only; its frames are spooled");
        home_ = std::move(other.home_);
        perch_ = std::move(other.perch_);
        intake_ = std::move(other.intake_);
        stores_ = std::move(other.stores_);
        address_ = std::move(other.address_);
        mark_ = std::move(other.mark_);
        close_grace_ = other.close_grace_;
        closed_ = other.closed_;
    }
    return *this;
}

AgentListener::~AgentListener() {
    ignore_result(close(), "a destructor cannot report; close() first to see the failure");
}

std::string AgentListener::address() const { return address_; }

const std::string& AgentListener::owl_id() const { return perch_.owl_id(); }

ListenerCounts AgentListener::counts() const { return intake_ ? intake_->counts() : ListenerCounts{}; }

ListenerResult<std::optional<LiveMessage>> AgentListener::receive(std::chrono::milliseconds timeout) {
    if (!intake_) return Failure{closed_error()};
    // After a close that could not spool everything, what is left can still be received.
    if (closed_) {
        if (intake_->has_ready()) return std::optional<LiveMessage>(intake_->pop_ready());
        return Failure{closed_error()};
    }
    const Clock::time_point deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds::zero());
    for (;;) {
        if (intake_->has_ready()) return std::optional<LiveMessage>(intake_->pop_ready());
        if (auto pumped = intake_->pump(deadline, true); !pumped)
            return Failure{wait_error(address_, pumped.error())};
        if (intake_->has_ready()) return std::optional<LiveMessage>(intake_->pop_ready());
        if (Clock::now() >= deadline) return std::optional<LiveMessage>();
    }
}

namespace {

// Commits the oldest ready frame to the agent's spool and, when its sender waits for one,
// sends the receipt: only now is the message safe from a kill of this process. The row's id,
// or the spool's error with the frame left in place.
StoreResult<std::int64_t> commit_front(FrameIntake& intake, KeptSpool& spool) {
    const LiveMessage& frame = intake.front_ready();
    const Perch& perch = spool.perch();
    StoreResult<std::int64_t> committed = spool.insert(frame.from_id, frame.body);
    if (!committed) return committed;
    if (std::optional<platform::TcpStream> reply = intake.take_reply()) {
        // A few bytes always fit an idle connection's buffer; a peer that took them or not is
        // the sender's concern: without the receipt it spools the message too.
        ignore_result(reply->write_some(receipt_bytes({committed.value(), perch.owl_id()})),
                      "a sender that misses the receipt spools the message itself");
    }
    intake.pop_ready();
    return committed;
}

// Writes the frames not received to the agent's spool, oldest first; a frame the spool
// refuses stays, and so do those after it. The first failure, if any.
ListenerResult<> spool_unreceived(FrameIntake& intake, KeptSpool& spool) {
    while (intake.has_ready()) {
        if (StoreResult<std::int64_t> spooled = commit_front(intake, spool); !spooled)
            return Failure{ListenerError::store(std::move(spooled).error())};
        ++intake.counts().spooled;
    }
    return {};
}

}  // namespace

StoreResult<> AgentListener::commit_ready(std::vector<std::int64_t>& committed) {
    if (!intake_) return {};
    while (intake_->has_ready()) {
        StoreResult<std::int64_t> row = commit_front(*intake_, stores_->spool);
        if (!row) return failure_of(std::move(row));
        committed.push_back(row.value());
    }
    return {};
}

void AgentListener::stop_accepting() noexcept {
    if (intake_) intake_->stop_listening();
}

ListenerResult<> AgentListener::pump_frames(std::chrono::steady_clock::time_point until) {
    if (!intake_ || closed_) return Failure{closed_error()};
    if (intake_->has_ready()) return {};
    if (auto pumped = intake_->pump(until, true); !pumped) return Failure{wait_error(address_, pumped.error())};
    return {};
}

ListenerResult<> AgentListener::close() {
    if (!intake_) return {};
    if (closed_) return spool_unreceived(*intake_, stores_->spool);

    std::optional<ListenerError> first_failure;
    const auto note = [&first_failure](ListenerResult<> result) {
        if (!result && !first_failure) first_failure = std::move(result).error();
    };
    // Out of the registry first: from now on senders spool. One that found the address a
    // moment ago and connects once the socket is gone is refused, and spools too; one whose
    // connection is queued already is taken below. A grace, when asked for, keeps accepting
    // for that long, so that such late senders still go live.
    StoreResult<std::uint64_t> unregistered = unregister_agent_in(home_, perch_, platform::current_pid(), address_);
    if (!unregistered) note(Failure{ListenerError::store(std::move(unregistered).error())});
    if (mark_) remove_listener_mark(perch_, *std::exchange(mark_, std::nullopt));

    // Frames are spooled as they come while closing, so the byte cap never fills with them;
    // after a spool failure they wait for the end.
    bool spooling = true;
    const auto spool_as_they_come = [&] {
        if (!spooling) return;
        if (ListenerResult<> spooled = spool_unreceived(*intake_, stores_->spool); !spooled) {
            spooling = false;
            note(std::move(spooled));
        }
    };
    const auto pump_until = [&](Clock::time_point until, bool accepting) {
        if (auto pumped = intake_->pump(until, accepting); !pumped) {
            note(Failure{wait_error(address_, pumped.error())});
            return false;
        }
        spool_as_they_come();
        return true;
    };

    // At least one round that accepts, without waiting when there is no grace: it takes what is
    // ready and reports a listening socket that has failed.
    const Clock::time_point grace_end = Clock::now() + close_grace_;
    while (pump_until(grace_end, true) && Clock::now() < grace_end) {
    }
    // With the spool refusing, the frames read stay in memory; connections that wait for the
    // room they hold can then never be read, and are given up rather than waited for.
    const auto can_go_on = [&] { return spooling || !intake_->all_waiting_for_room(); };
    // What connected in the last moment waits in the system's queue; take all of it before
    // the socket goes, since closing the socket would reset it. A full house of connections
    // is read down to make room, and so is one that used up the descriptors.
    const Clock::time_point drain_end = Clock::now() + CLOSE_DRAIN_LIMIT;
    for (bool waiting = true; waiting && Clock::now() < drain_end;) {
        switch (intake_->accept_queued()) {
            case FrameIntake::QueueState::Empty: waiting = false; break;
            case FrameIntake::QueueState::AtConnectionLimit:
                waiting = can_go_on() && pump_until(std::min(Clock::now() + CLOSING_ROUND, drain_end), false);
                break;
            // Out of descriptors: the connections read to their end give theirs back.
            case FrameIntake::QueueState::AcceptFailed:
                waiting = intake_->open_connections() > 0 &&
                          pump_until(std::min(Clock::now() + CLOSING_ROUND, drain_end), false);
                break;
        }
    }
    intake_->stop_listening();
    while (intake_->open_connections() > 0 && can_go_on() && Clock::now() < drain_end &&
           pump_until(std::min(Clock::now() + CLOSING_ROUND, drain_end), false)) {
    }
    intake_->cut_off_connections();
    closed_ = true;
    note(spool_unreceived(*intake_, stores_->spool));
    // Closed, the agent holds its stores no longer: the last connection cleans up after itself.
    stores_ = std::make_unique<KeptStores>(home_, perch_);
    if (first_failure) return Failure{std::move(*first_failure)};
    return {};
}

}  // namespace qor
