// The safety steps of the live road written straight against the system: that each of a
// home's places belongs to this user and nobody else may write it, who owns the listening
// socket a connection reached (or the peer of an accepted one), asked of Linux's socket
// diagnostics, and the read of a small file such as the listener's mark. The floors that do
// the same steps as the library's live road use them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace qor::bench {

// lstat of each path: true when every one that exists is this user's (or root's) and
// writable by nobody else.
bool raw_places_ours(std::span<const std::filesystem::path> paths);

// Creates the empty file at path when it is missing (the spool's marker), private; false when
// it cannot.
bool raw_touch(const char* path);

// The whole of a small regular file; false when it cannot be read.
bool raw_read_small_file(const char* path, std::string* text);

// A socket of the kernel's socket diagnostics; one question per call.
class RawSocketOwners {
public:
    RawSocketOwners();
    RawSocketOwners(const RawSocketOwners&) = delete;
    RawSocketOwners& operator=(const RawSocketOwners&) = delete;
    ~RawSocketOwners();

    // True when the listener on 127.0.0.1:port, or the peer of the accepted connection fd, is
    // a socket another user holds. As qor judges by default, a socket the system names no
    // holder of (a sender that closed right after its frame) is not another user's.
    bool listener_is_foreign(std::uint16_t port);
    bool peer_is_foreign(int fd);

private:
    bool ask(std::uint16_t source_port, std::uint16_t destination_port, bool any_destination);
    int fd_ = -1;
};

}  // namespace qor::bench
