/*
 * Sends frames that wait for a receipt, and runs the receiver that stores each frame and answers
 * with one. The receiver's constructor binds a loopback port, opens the spool and starts one
 * thread, which handles connections one after another: an optional owner check, the length, the
 * text, the insert, then the receipt. Failures on that thread are kept as text behind a mutex for
 * the owner to read. The destructor wakes the thread and joins it.
 */
#include "raw_receipt.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace qor::bench {
namespace {

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would end the process.
bool write_exactly(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

// Four magic bytes, the row id in 8 bytes and the id's length in 2, both high byte first, then the
// id itself: a 5-byte owl_id gives 4 + 8 + 2 + 5 = 19 bytes. The length field holds at most 65535.
std::string receipt_of(std::int64_t row_id, std::string_view owl_id) {
    std::string bytes("QOR\x01", 4);
    const auto id = static_cast<std::uint64_t>(row_id);
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((id >> shift) & 0xff));
    bytes.push_back(static_cast<char>((owl_id.size() >> 8) & 0xff));
    bytes.push_back(static_cast<char>(owl_id.size() & 0xff));
    bytes += owl_id;
    return bytes;
}

}  // namespace

// Returns 0 or an errno value. receipt_bytes must be the exact receipt length, 14 plus the length
// of the receiver's owl_id; a larger value waits for bytes that never come.
int raw_send_awaiting_receipt(std::uint16_t port, const FrameParts& frame, std::size_t receipt_bytes) {
    const test::SocketFd fd = raw_connect(port);
    if (!fd.valid()) return errno;
    if (const int error = raw_write_frame(fd.get(), frame); error != 0) return error;
    std::string receipt(receipt_bytes, '\0');
    // Cleared so that a connection closed early, which sets no errno, is reported as ECONNRESET
    // and not as some older error.
    errno = 0;
    if (!raw_read_exactly(fd.get(), receipt.data(), receipt.size())) return errno != 0 ? errno : ECONNRESET;
    // Only the four magic bytes are compared; the row id and owl_id are read but not checked.
    return receipt.compare(0, 4, "QOR\x01", 4) == 0 ? 0 : EPROTO;
}

int raw_checked_send_awaiting_receipt(std::uint16_t port, const FrameParts& frame, std::size_t receipt_bytes) {
    const test::SocketFd fd = raw_connect(port);
    if (!fd.valid()) return errno;
    // Asked after the connect and before the write, so a listener held by another user gets no
    // byte of the frame. The netlink socket is opened and closed within each call.
    if (RawSocketOwners().listener_is_foreign(port)) return EACCES;
    if (const int error = raw_write_frame(fd.get(), frame); error != 0) return error;
    std::string receipt(receipt_bytes, '\0');
    errno = 0;
    if (!raw_read_exactly(fd.get(), receipt.data(), receipt.size())) return errno != 0 ? errno : ECONNRESET;
    return receipt.compare(0, 4, "QOR\x01", 4) == 0 ? 0 : EPROTO;
}

RawReceiptReceiver::RawReceiptReceiver(std::filesystem::path db_path, std::string owl_id, Store store, Peers peers)
    : db_path_(db_path.string()),
      owl_id_(std::move(owl_id)),
      store_(store),
      peers_(peers),
      listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // sin_port stays 0, so the kernel picks a free port, which getsockname then reports.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!listener_.valid() || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_.get(), SOMAXCONN) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error(std::string("raw receipt listener on 127.0.0.1: ") + std::strerror(errno));
    port_ = ntohs(address.sin_port);
    // Both stores start from a spool that exists, as an inbox's does.
    RawConnection db;
    if (const int rc = raw_spool_open(db_path_.c_str(), &db); rc != SQLITE_OK)
        throw std::runtime_error(std::string("raw spool open: ") + sqlite3_errstr(rc));
    if (store_ == Store::KeptOpen) kept_open_ = std::move(db);
    // Started last, because serve uses the listener, the store and the other members at once, and
    // a throw above must not leave a running thread behind.
    thread_ = std::thread([this] { serve(); });
}

RawReceiptReceiver::~RawReceiptReceiver() {
    // Set before the wake-up connection; otherwise the thread could accept it, see no stop and
    // wait again.
    stopping_ = true;
    // The thread waits in accept (or reads a connection that ends); a connection of ours
    // wakes it, and it sees that it is stopping. Should the connect fail, shutting the
    // listening socket down wakes accept on Linux.
    if (!raw_connect(port_).valid()) ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
}

std::string RawReceiptReceiver::failure() const {
    std::lock_guard lock(failure_mutex_);
    return failure_;
}

void RawReceiptReceiver::note_failure(std::string what) {
    std::lock_guard lock(failure_mutex_);
    // Keeps the first failure, since later ones may only follow from it.
    if (failure_.empty()) failure_ = std::move(what);
}

// Returns the new row's id, or 0 after noting a failure. The text must not be empty, as its last
// byte is cut off below; serve drops frames of length 0 first.
std::int64_t RawReceiptReceiver::insert(std::string_view text) {
    RawConnection opened;
    sqlite3* db = kept_open_.get();
    if (store_ == Store::OpenPerMessage) {
        if (const int rc = raw_spool_open(db_path_.c_str(), &opened); rc != SQLITE_OK) {
            note_failure(std::string("raw spool open: ") + sqlite3_errstr(rc));
            return 0;
        }
        db = opened.get();
    }
    // The frame's text is the header line (when it has one), the body and a line feed.
    constexpr std::string_view HEADER = "__REPLY_TO__:";
    std::string_view sender;
    std::string_view body = text.substr(0, text.size() - 1);
    // "__REPLY_TO__:owl-1\nhi\n" gives sender "owl-1" and body "hi". A header with no line feed
    // after it is kept as body, with an empty sender.
    if (body.substr(0, HEADER.size()) == HEADER) {
        const std::size_t end = body.find('\n');
        if (end != std::string_view::npos) {
            sender = body.substr(HEADER.size(), end - HEADER.size());
            body.remove_prefix(end + 1);
        }
    }
    if (const int rc = raw_spool_insert(db, sender, body); rc != SQLITE_OK) {
        note_failure(std::string("raw spool insert: ") + sqlite3_errstr(rc));
        return 0;
    }
    return sqlite3_last_insert_rowid(db);  // the per-message connection closes as this returns
}

void RawReceiptReceiver::serve() {
    std::string text;
    for (;;) {
        const test::SocketFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // Tested before the connection itself, so both ways of waking the thread end here and a
        // shut-down listener is not noted as a failure.
        if (stopping_) return;
        if (!connection.valid()) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            note_failure(std::string("accept: ") + std::strerror(errno));
            return;
        }
        if (peers_ == Peers::Checked && owners_.peer_is_foreign(connection.get())) continue;
        std::array<unsigned char, 4> length{};
        if (!raw_read_exactly(connection.get(), reinterpret_cast<char*>(length.data()), length.size())) continue;
        // The length is big-endian: bytes 0, 0, 1, 2 give 258.
        const std::size_t n = (std::size_t{length[0]} << 24) | (std::size_t{length[1]} << 16) |
                              (std::size_t{length[2]} << 8) | std::size_t{length[3]};
        text.resize(n);
        if (n == 0 || !raw_read_exactly(connection.get(), text.data(), n)) continue;
        const std::int64_t row_id = insert(text);
        if (row_id == 0) continue;  // no receipt: the sender sees the connection close
        // Reached only once the insert has returned a row id, so a receipt stands for a stored
        // message.
        if (!write_exactly(connection.get(), receipt_of(row_id, owl_id_))) note_failure("the receipt was not taken");
    }
}

}  // namespace qor::bench
