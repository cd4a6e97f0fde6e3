// The machinery under AgentListener: one listening socket, the connections it accepts and the
// frames read from them, pumped on the caller's thread by one wait for all of them at a time.
//
// What it holds to: a connection carries one frame; a bad one harms only itself. The number
// of connections and the bytes held for frames are capped: a frame's length is reserved from
// the byte cap when its length has been read and fits, and only then is its buffer allocated,
// once, at that length; so every frame that was let in can finish, and the others wait,
// unread, for room, holding no more than the few bytes they sent. A
// connection is dropped for idleness only after LIVE_IDLE_LIMIT of waiting on it without a
// byte, judged after everything readable was read. At the connection cap, a connection
// waiting in the system's queue takes the slot of the open one furthest behind its own frame's
// schedule (make_room_for_queued). A failed accept is told by its kind
// (platform::classify_accept_failure): running out of descriptors puts accepting off for a
// moment, and the queued connections wait in the system's queue meanwhile; a connection that
// died in the queue is skipped, and the next one accepted at once; a listening socket that
// failed is closed and its error kept, which every later round that is to accept fails with.
// The connections accepted before are still read by rounds that do not accept.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <qor/agent_listener.h>
#include <qor/result.h>

#include "agent/frame_reader.h"
#include "platform/platform.h"
#include "platform/socket_owner.h"
#include "platform/tcp.h"

namespace qor {

class FrameIntake {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t max_frame_bytes = 0;
        std::size_t max_connections = 0;
        std::size_t max_buffered_bytes = 0;
        // Keeps the connection of each whole frame open until the frame is popped, so that a
        // receipt can go back on it (take_reply); otherwise it is closed once the frame is read.
        bool keep_replies = false;
        // Refuses, beside the connections of other users, those whose owner cannot be told.
        bool refuse_unknown_peers = false;
    };

    // How accepting what is queued ended. Empty also when there is no listening socket (any
    // more): stopped, or failed (see pump).
    enum class QueueState { Empty, AtConnectionLimit, AcceptFailed };

    // Listens on address; the system's error when it cannot.
    static Result<std::unique_ptr<FrameIntake>, std::error_code> listen(const platform::SocketAddress& address,
                                                                        Limits limits);

    // Takes over a socket that listens already; listen() is the usual way in.
    FrameIntake(platform::TcpListenSocket socket, Limits limits);
    FrameIntake(const FrameIntake&) = delete;
    FrameIntake& operator=(const FrameIntake&) = delete;
    ~FrameIntake();

    const platform::SocketAddress& local_address() const noexcept { return local_; }

    // One round: waits until some socket is ready, the earliest idleness judgement is due,
    // or deadline (at once when it has passed), then accepts (when accepting and still
    // listening), reads what is readable, and drops the connections found idle. The
    // system's error when the wait itself fails; when accepting, also the error of the
    // listening socket once it has failed (this round or an earlier one), which is not retried.
    // A raised interrupt (see interrupt_with) ends the wait too, and is lowered by it.
    Result<void, std::error_code> pump(Clock::time_point deadline, bool accepting);

    // Lets signal end every later round's wait, so that the caller waits with no round of its
    // own to notice a stop; nullptr for none. The signal must outlive its use here.
    void interrupt_with(const platform::WakeSignal* signal) noexcept { interrupt_ = signal; }

    // Accepts every connection the system has queued, as far as the connection cap allows,
    // reading each at once, without waiting.
    QueueState accept_queued() { return accept_from_queue(false); }

    // Closes the listening socket; the connections already accepted stay.
    void stop_listening() noexcept;
    // Drops every open connection, with whatever part of a frame it had sent, counting each
    // under cut_at_close. The frames already whole stay ready.
    void cut_off_connections() noexcept;

    bool has_ready() const noexcept { return !ready_.empty(); }
    // The oldest whole frame not yet handed out. Requires has_ready().
    LiveMessage pop_ready();
    // The oldest whole frame, left in place; for a caller that may fail to keep it.
    const LiveMessage& front_ready() const { return ready_.front().message; }
    // The connection the oldest whole frame came on, for its receipt; nothing when replies
    // are not kept, or the sender wrote more after its frame. Requires has_ready().
    std::optional<platform::TcpStream> take_reply() { return std::exchange(ready_.front().reply, std::nullopt); }

    std::size_t open_connections() const noexcept { return connections_.size(); }
    // True when every open connection waits for room in the byte cap, which only taking the
    // ready frames can make.
    bool all_waiting_for_room() const noexcept;
    // The bytes allocated now for the texts of frames, read or being read (FrameReader's
    // buffer_bytes, and the messages not yet taken): what the frames pin in memory, against
    // the byte cap's reckoning.
    std::size_t text_buffer_bytes() const noexcept;
    ListenerCounts& counts() noexcept { return counts_; }
    const ListenerCounts& counts() const noexcept { return counts_; }

private:
    struct Connection;
    struct ReadyFrame {
        LiveMessage message;
        std::size_t reserved = 0;
        std::optional<platform::TcpStream> reply;
    };
    enum class ReadEnd { Open, Closed };

    // Reads what connection has ready, up to a share per round, and feeds its reader. Sets
    // progressed when a byte came. Closed when the connection is finished with.
    ReadEnd read_from(Connection& connection, bool& progressed);
    ReadEnd settle(Connection& connection, std::size_t fed, std::size_t arrived);
    void account(Connection& connection, std::size_t now_held);
    // Reserves length from the byte cap for connection's frame and lets it be read whole.
    void admit(Connection& connection, std::size_t length);
    void admit_waiting();
    // Whether a frame of length fits the byte cap beside what the others hold, in its lane.
    bool fits(const Connection& connection, std::size_t length) const noexcept;
    // As accept_queued; with until_a_frame, stops once a whole frame is ready, so that frames
    // are read about as fast as they are taken, not all the queue's at once.
    QueueState accept_from_queue(bool until_a_frame);
    // At the connection cap, with a connection waiting in the system's queue: drops the open
    // connection furthest behind its own frame's schedule, counted as too_slow, so that slow
    // peers that fill every slot cannot keep a good sender waiting until their deadlines.
    void make_room_for_queued();
    void remove_closed();

    std::optional<platform::TcpListenSocket> socket_;
    platform::SocketAddress local_;
    Limits limits_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::deque<ReadyFrame> ready_;
    std::size_t held_bytes_ = 0;  // reserved by admitted frames and held by the others
    std::vector<char> scratch_;
    platform::ReadinessWait wait_;
    // Tells whose each accepted connection is; held for the intake's life, so that the check
    // needs no descriptor of its own.
    platform::SocketOwners owners_;
    std::vector<Connection*> waited_on_;  // the connections in wait_, after the listening socket
    Clock::time_point accept_resumes_{};
    // Why the listening socket was given up, once it failed.
    std::optional<std::error_code> listener_failure_;
    const platform::WakeSignal* interrupt_ = nullptr;
    bool queue_left_ = false;  // accepting stopped at a ready frame: more may be queued
    ListenerCounts counts_;
};

}  // namespace qor
