// A loopback listener that drains every connection in a thread of its own, and the floor of a
// live send: the same frame written on a plain socket. 127.0.0.1 only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace qor::bench {

// An owned descriptor, closed when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept;
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
    int get() const noexcept { return fd_; }

private:
    int fd_ = -1;
};

// Listens on 127.0.0.1 on a free port. One connection at a time is accepted and read to its
// end; then the next. Throws std::runtime_error when it cannot listen.
class LoopbackSink {
public:
    LoopbackSink();
    LoopbackSink(const LoopbackSink&) = delete;
    LoopbackSink& operator=(const LoopbackSink&) = delete;
    // Stops the thread within about 50 ms of the last connection's end.
    ~LoopbackSink();

    std::uint16_t port() const noexcept { return port_; }
    // "127.0.0.1:port", the form the registry stores.
    std::string address_text() const;

    // Waits until `count` connections have been read to their end since the sink started;
    // the byte count of the last of them, or nothing when that takes longer than timeout.
    std::optional<std::uint64_t> wait_finished(std::uint64_t count, std::chrono::milliseconds timeout);

private:
    void run() noexcept;

    UniqueFd listener_;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    std::uint64_t finished_ = 0;
    std::uint64_t last_bytes_ = 0;
    std::thread thread_;
};

// The frame of one live message in its three parts: the length and header line, the body,
// the closing line feed. Sent one after the other they are the same bytes the library sends.
struct FrameParts {
    std::string head;  // 4-byte big-endian length, "__REPLY_TO__:", sender, "\n"
    std::string_view body;
    std::string_view tail = "\n";
    std::uint64_t size() const noexcept { return head.size() + body.size() + tail.size(); }
};
FrameParts frame_parts(std::string_view sender_id, std::string_view body);

// Connects a plain blocking socket to 127.0.0.1:port, writes the three parts without
// copying them (gathered writes until all is taken), closes. 0 on success, otherwise the errno of the step that failed.
int raw_send(std::uint16_t port, const FrameParts& frame);

}  // namespace qor::bench
