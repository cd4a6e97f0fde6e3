// The live message frame: a 4-byte big-endian length N, then N bytes of text. The text is
// "__REPLY_TO__:" sender "\n" body "\n", or body "\n" when the sender is empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <qor/result.h>
#include "platform/tcp.h"

namespace qor {

inline constexpr std::string_view REPLY_TO_PREFIX = "__REPLY_TO__:";

// How long a live write may take. A connection that takes no byte for the stall limit has an
// agent that stopped reading (the bound is that of a locked database); one that takes bytes
// more slowly than the floor, on average over the whole text, is too slow to wait for. An
// agent that keeps reading faster than the floor is never cut off.
inline constexpr std::chrono::seconds LIVE_WRITE_STALL_LIMIT{5};
inline constexpr std::uint64_t LIVE_WRITE_FLOOR_BYTES_PER_SECOND = std::uint64_t{1} << 20;

// The longest a live write of a text of text_bytes may run: the stall limit plus the text's
// time at the floor rate. Pure.
constexpr std::chrono::microseconds live_write_time_limit(std::uint64_t text_bytes) noexcept {
    // A text fits the 32-bit length field, so this product stays far below 2^63.
    return LIVE_WRITE_STALL_LIMIT +
           std::chrono::microseconds(text_bytes * 1'000'000 / LIVE_WRITE_FLOOR_BYTES_PER_SECOND);
}

// True when a receiver reads the frame of this message with the sender and body it holds.
// False for a sender id that holds a line feed, which would end the header line early, and
// for an empty sender with a body that begins with REPLY_TO_PREFIX, which would read as a
// header line naming a sender. Pure.
bool frame_is_unambiguous(std::string_view sender_id, std::string_view body) noexcept;

// The frame's text (without the length), for any sender and body. Pure.
std::string frame_message(std::string_view sender_id, std::string_view body);

// Writes one whole frame to connection, which stays open. On failure the bytes written before
// it stay written, but never the whole frame. Fails with
// - errc::invalid_argument, nothing written, when frame_is_unambiguous refuses the message;
// - errc::value_too_large, nothing written, when the text does not fit the 32-bit length;
// - errc::timed_out when the connection took no byte for LIVE_WRITE_STALL_LIMIT, or once the
//   write has run live_write_time_limit(N) for a text of N bytes with bytes still to go;
// - otherwise the error of the first write that failed.
[[nodiscard]] Result<void, std::error_code> send_message(platform::TcpConnection& connection,
                                                         std::string_view sender_id, std::string_view body);

}  // namespace qor
