// A home whose registry sends one agent's live messages to a draining listener on
// 127.0.0.1, with a body of the asked size and its frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bench_support.h"
#include "raw_send.h"
#include "support/loopback_peer.h"

namespace qor::bench {

inline constexpr std::string_view BENCH_OWL = "bench-owl";
inline constexpr std::string_view BENCH_SENDER = "vantil-sync-prompt";

// The port of an address as a listener reports it ("127.0.0.1:PORT", "[::1]:PORT").
std::uint16_t port_of_address(const std::string& address);

// size bytes of message text (kib_body repeated); every page written.
std::string body_of_size(std::size_t size);

struct LiveSetup {
    BenchHome home;
    test::LoopbackSink sink;
    std::string body;
    FrameParts frame;

    // Throws std::runtime_error when the owlery or the registry row cannot be written.
    explicit LiveSetup(std::size_t body_size);

    // Waits (up to 30 s) for the n-th connection to end; false unless it carried the whole
    // frame.
    bool arrived(std::uint64_t n);
    // home / owlery / BENCH_OWL / spool.db, which a live delivery must not create.
    std::filesystem::path spool_path() const;
};

}  // namespace qor::bench
