// The agent's live road: a loopback TCP listener that registers the agent, reads frames
// from senders and hands them over one at a time, and an inbox that joins it to the spool.
// Every call runs on the caller's thread; nothing here starts a thread. An owner is used by
// one thread at a time.
//
// Another local user's connection is closed unread (ListenerCounts::foreign); a process of
// this user may still name any sender. What the listener guarantees, and what a killed process
// can still lose, is in doc/agent-live.md; whom it trusts, in doc/security.md.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <qor/delivery.h>
#include <qor/owlery.h>
#include <qor/perch_path.h>
#include <qor/store_error.h>

namespace qor {

// An error of the agent's live road: its socket (the system's error), or a store it reads or
// writes (the StoreError). Made only through the named constructors.
struct ListenerError {
    enum class Kind {
        Socket,  // the listening socket or the wait on it failed, or the listener is closed
        Store,   // the registry or the spool failed, or the agent id has no spool
        Superseded,  // another inbox of the agent registered since: this one has stopped
                     // taking connections, and everything it took is in the spool
    };

    static ListenerError socket(std::string what, std::error_code cause);
    static ListenerError store(StoreError error);
    // address: where the newer registration listens.
    static ListenerError superseded(std::string address);

    Kind kind;
    std::string message;                    // Socket: what failed
    std::error_code cause;                  // Socket: the system's error
    std::optional<StoreError> store_error;  // Store: the store's error

    // One line for reports: the store's description, or "socket error: " with what failed
    // and the system's error.
    std::string describe() const;

private:
    ListenerError(Kind error_kind, std::string text) noexcept : kind(error_kind), message(std::move(text)) {}
};

template <class T = void>
using ListenerResult = Result<T, ListenerError>;

// One message read from a live frame.
struct LiveMessage {
    std::string from_id;  // empty when the frame had no header line
    std::string body;

    friend bool operator==(const LiveMessage&, const LiveMessage&) = default;
};

struct ListenerOptions {
    enum class Host { V4Loopback, V6Loopback };  // 127.0.0.1 or [::1]
    Host host = Host::V4Loopback;
    std::uint16_t port = 0;                                      // 0: any free port
    std::size_t max_frame_bytes = 64 * 1024 * 1024 + 64 * 1024;  // never below 16 MiB
    // How long close() goes on accepting new connections after it unregistered, before its
    // bounded drain: 0 (the default) accepts only what is queued already, and a sender that
    // connects later is refused and spools its message. A caller that would rather have the
    // senders that read the address just before the unregister still go live gives one, such
    // as the 2 s connect limit (CONNECT_TIMEOUT); the close then takes that much longer.
    std::chrono::milliseconds close_grace{0};
    std::size_t max_connections = 256;                           // at least 1
    std::size_t max_buffered_bytes = 256 * 1024 * 1024;          // never below max_frame_bytes
    // A connection of another local user is always refused. One whose writer has closed it
    // before it is accepted keeps no owner that the system could tell (doc/security.md): it is
    // taken when false, as senders that close right after their frame need, and refused as
    // well when true, which stops every other user but loses the frames of such senders.
    bool refuse_unknown_peers = false;
};

// What a listener has seen of its peers since it was opened.
struct ListenerCounts {
    std::uint64_t accepted = 0;           // connections taken from the queue
    std::uint64_t messages = 0;           // whole frames read
    std::uint64_t silent = 0;             // connections closed before any byte: ignored
    std::uint64_t too_long = 0;           // dropped for a length above max_frame_bytes
    std::uint64_t malformed = 0;          // dropped for a text without its final line feed
    std::uint64_t cut_short = 0;          // ended by the peer before the whole frame
    std::uint64_t broken = 0;             // failed while read (a reset, for one)
    std::uint64_t idle = 0;               // dropped after 5 s without a byte
    std::uint64_t too_slow = 0;           // dropped for a frame not whole within 5 s plus its length at 1 MiB/s
    std::uint64_t extra_bytes = 0;        // closed for bytes after their frame, whose message was kept
    std::uint64_t accept_pauses = 0;      // accepts put off for want of descriptors or buffers
    std::uint64_t accept_aborted = 0;     // connections reset or aborted before they could be accepted: skipped
    std::uint64_t foreign = 0;            // connections of another user (or, with refuse_unknown_peers, of no
                                          // user that could be told): closed before any byte was read
    std::uint64_t spooled = 0;            // frames read but not received, written to the spool by close
    std::uint64_t cut_at_close = 0;       // still sending 2 s into a close (after its grace): dropped, partial frame and all
    std::size_t peak_connections = 0;     // most connections open at once
    std::size_t peak_buffered_bytes = 0;  // most bytes held for frames at once

    friend bool operator==(const ListenerCounts&, const ListenerCounts&) = default;
};

class FrameIntake;  // the listener's sockets and frames; internal

// A live listener for one agent. Move-only; closing (or destroying) it unregisters the agent
// and keeps every frame that was read but not received in the agent's spool.
class AgentListener {
public:
    // Binds a loopback TCP socket as options say and registers owl_id with the address it
    // got (register_agent, this process's pid), in the home of this moment, which the
    // listener keeps to its end. Fails with a Store error of StoreError::Kind::UnsafeId for an
    // id that has no spool (before anything is bound or written), with a Socket error when
    // the socket cannot be bound, or with the registry's error; nothing stays registered or
    // bound then. Options below their floors are raised to them. Raises qor::FatalError when
    // the home or owlery directory cannot be created.
    static ListenerResult<AgentListener> open(std::string_view owl_id, ListenerOptions options = {});

    AgentListener(AgentListener&& other) noexcept;
    AgentListener& operator=(AgentListener&& other) noexcept;
    AgentListener(const AgentListener&) = delete;
    AgentListener& operator=(const AgentListener&) = delete;
    // Closes as close() does; a failure then is lost, so call close() to see it.
    ~AgentListener();

    // The next whole live message, waiting up to timeout for one (not at all for zero), or
    // nothing when the time is up. Never waits longer than asked, whatever the peers do.
    // Fails with a Socket error when the system's wait fails, or once the listener is closed.
    ListenerResult<std::optional<LiveMessage>> receive(std::chrono::milliseconds timeout);

    // Unregisters the agent (its own row only), accepts every connection already queued (with
    // a close_grace, also those that come for that long), closes the socket and reads every
    // accepted connection to its end, within 2 s whatever the peers do: a peer still sending
    // then is cut off, its partial frame dropped (counts: cut_at_close). Every whole frame not
    // yet received is written to the agent's spool (same sender and body) before this
    // returns. Returns the first failure (unregistering, spooling); frames that could not be
    // spooled stay to be received, and a second close() tries them again. Closing a closed
    // listener succeeds at once.
    ListenerResult<> close();

    // "127.0.0.1:PORT" or "[::1]:PORT", as registered.
    std::string address() const;
    const std::string& owl_id() const;
    // The agent's perch in the home the listener was opened in.
    const Perch& perch() const noexcept { return perch_; }
    ListenerCounts counts() const;

private:
    friend class Inbox;
    enum class Receipts {
        None,         // a listener as any program may write one: no receipts, no mark
        AfterCommit,  // every whole frame committed to the spool, then its receipt (an inbox)
    };

    AgentListener(Home home, Perch perch, std::unique_ptr<FrameIntake> intake, std::string address,
                  std::chrono::milliseconds close_grace);
    static ListenerResult<AgentListener> open_giving(std::string_view owl_id, ListenerOptions options,
                                                     Receipts receipts);
    // Stops accepting connections; those accepted are still read.
    void stop_accepting() noexcept;
    // Commits every frame read so far to the spool, oldest first, with its receipt; the new
    // rows' ids are appended to committed. A frame the spool refuses stays to be received, and
    // so do those after it; the spool's error then.
    StoreResult<> commit_ready(std::vector<std::int64_t>& committed);
    // Waits until a frame is ready or until, reading and accepting meanwhile.
    ListenerResult<> pump_frames(std::chrono::steady_clock::time_point until);

    // The connections to the agent's spool and to the registry held while it runs; internal.
    struct KeptStores;

    Home home_;
    Perch perch_;
    std::unique_ptr<FrameIntake> intake_;  // null once moved from
    std::unique_ptr<KeptStores> stores_;   // null once moved from
    std::string address_;
    std::optional<std::string> mark_;  // the listener mark's text while this registration gives receipts
    std::chrono::milliseconds close_grace_;
    bool closed_ = false;
};

// One message from an inbox, and the route it came by: Live for a frame read by the listener,
// Spooled for a row taken from the agent's spool.
struct InboxMessage {
    DeliveryRoute route = DeliveryRoute::Live;
    std::string from_id;
    std::string body;
    std::optional<std::int64_t> spool_id;    // the row's id, for DeliveryRoute::Spooled
    std::optional<std::int64_t> created_at;  // the row's created_at (seconds since 1970), for Spooled

    friend bool operator==(const InboxMessage&, const InboxMessage&) = default;
};

// An agent's main loop in one owner: its listener and its spool, as one sequence. A thread of
// the inbox's own reads the live connections from open to close and commits every whole frame
// to the agent's spool before it sends the frame's receipt, so a sender told Live holds a
// message that no kill of this process can lose, and the inbox hands out the spool's rows in
// their order: each sender's messages in the order it sent them, whichever road they took.
// Only when the spool cannot be written is a frame handed over as it came, without a receipt.
// Move-only; one thread calls next() and close() at a time. What a crash can still lose is in
// doc/agent-live.md.
class Inbox {
public:
    // Opens the listener of owl_id (see AgentListener::open, whose failures and FatalError it
    // shares), writes the listener mark that tells qor senders to wait for receipts, and
    // starts reading.
    static ListenerResult<Inbox> open(std::string_view owl_id, ListenerOptions options = {});

    Inbox(Inbox&& other) noexcept;
    Inbox& operator=(Inbox&& other) noexcept;
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;
    // Closes as close() does; a failure then is lost.
    ~Inbox();

    // The next message, waiting up to timeout (not at all for zero); nothing when the time is
    // up. At least once: the row stays waiting in the spool until ack() marks it done, so a
    // message handed out and not acked comes back to the next inbox of the agent (after a
    // restart), and to this one once the lease set by set_lease has run out. Its route is Live
    // for a row this inbox committed from a frame, Spooled for any other. A frame the spool
    // refused comes without an id and needs no ack. Fails with the spool's error, or the
    // listener's; raises the FatalError the reading thread met (a home that cannot be created).
    // A broken spool (is_broken_spool_error, qor/spool_repair.h) fails a call only once, its
    // error naming the file, and then at most once a minute: the other calls go on giving the
    // live messages, which then come without an id, so the caller may report it and go on.
    ListenerResult<std::optional<InboxMessage>> next(std::chrono::milliseconds timeout);
    // The same, at most once: the row is marked delivered as it is handed out.
    ListenerResult<std::optional<InboxMessage>> take(std::chrono::milliseconds timeout);
    // Marks those rows done (delivered = 1); how many changed. Rows not handed out by this
    // inbox may be acked too (a message the agent handled elsewhere).
    ListenerResult<std::uint64_t> ack(std::span<const std::int64_t> ids);
    // How long a message handed out by next() and not acked is held back from this inbox; none
    // (the default) holds it until the inbox closes.
    void set_lease(std::optional<std::chrono::milliseconds> lease) noexcept;

    // Stops reading and closes the listener (see AgentListener::close): what was read and not
    // yet committed is committed, with its receipt.
    ListenerResult<> close();

    // Makes a next() that waits, or the next one, return nothing at once. Async-signal-safe on
    // POSIX (an atomic store and one write to a pipe), so a signal handler may call it.
    void wake() const noexcept;
    // For a program with its own event loop: a descriptor (POSIX: readable) or HANDLE (Windows:
    // signaled) that becomes ready when a message may be there; then call next(0) until it
    // gives nothing, and wait again. Ready at least once a second while the inbox runs.
    std::intptr_t wait_handle() const noexcept;

    std::string address() const;
    // What the listener has seen of its peers, as of its last round.
    ListenerCounts counts() const;

private:
    struct State;
    explicit Inbox(std::unique_ptr<State> state) noexcept;
    ListenerResult<std::optional<InboxMessage>> next_message(std::chrono::milliseconds timeout, bool take);

    std::unique_ptr<State> state_;  // null once moved from
};

}  // namespace qor
