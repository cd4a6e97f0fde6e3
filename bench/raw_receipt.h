// The floor of the live road with receipts, written straight against the socket API and the
// SQLite C API: a receiver on its own thread that accepts a connection, reads the frame,
// inserts it into a spool database and answers with a receipt, and a sender that writes the
// frame and reads that receipt. The receipt's bytes are those a qor inbox writes: "QOR",
// the version byte 1, the row id (8 bytes, big-endian), the id's length (2 bytes, big-endian)
// and the id.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "raw_checks.h"
#include "raw_send.h"
#include "raw_sqlite.h"
#include "support/loopback_peer.h"

namespace qor::bench {

// The length of a receipt that names owl_id.
constexpr std::size_t receipt_size(std::string_view owl_id) noexcept { return 14 + owl_id.size(); }

// Connects to 127.0.0.1:port, writes the frame, reads a receipt of receipt_bytes bytes and
// closes. 0 on success, otherwise the errno of the step that failed (EPROTO for an answer
// that is no receipt, ECONNRESET for a connection closed before it).
int raw_send_awaiting_receipt(std::uint16_t port, const FrameParts& frame, std::size_t receipt_bytes);
// The same with the owner of the listener asked between the connect and the frame, on a
// socket of the diagnostics opened for this send, as a sender of its own process does: EACCES
// when the listener is another user's.
int raw_checked_send_awaiting_receipt(std::uint16_t port, const FrameParts& frame, std::size_t receipt_bytes);

// A blocking listening socket on 127.0.0.1 and a thread that serves it one connection at a
// time: reads the four length bytes and the text, inserts the sender and body it holds as one
// row of a spool database, writes the receipt and closes the connection.
class RawReceiptReceiver {
public:
    enum class Store {
        OpenPerMessage,  // the store's sequence per message: open, pragmas, create, insert, close
        KeptOpen,        // one connection opened at the start, one insert per message
    };

    enum class Peers {
        Trusted,  // every connection is read
        Checked,  // the owner of each connection's peer is asked first, as a qor listener does
    };

    // Throws std::runtime_error when the socket cannot be bound or the database opened.
    RawReceiptReceiver(std::filesystem::path db_path, std::string owl_id, Store store,
                       Peers peers = Peers::Trusted);
    RawReceiptReceiver(const RawReceiptReceiver&) = delete;
    RawReceiptReceiver& operator=(const RawReceiptReceiver&) = delete;
    // Stops the thread: wakes its accept with a connection of its own and joins it.
    ~RawReceiptReceiver();

    std::uint16_t port() const noexcept { return port_; }
    // The first failure the thread met (SQLite's or the socket's), empty while there is none.
    std::string failure() const;

private:
    void serve();
    // The row id of the inserted text, or 0 with the failure noted.
    std::int64_t insert(std::string_view text);
    void note_failure(std::string what);

    std::string db_path_;
    std::string owl_id_;
    Store store_;
    Peers peers_;
    RawSocketOwners owners_;
    RawConnection kept_open_;
    test::SocketFd listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex failure_mutex_;
    std::string failure_;
    std::thread thread_;  // last: starts once everything it reads is in place
};

}  // namespace qor::bench
