// The live message frame: a 4-byte big-endian length N, then N bytes of text. The text is
// "__REPLY_TO__:" sender "\n" body "\n", or body "\n" when the sender is empty.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "platform/tcp_connection.h"

namespace qor {

inline constexpr std::string_view REPLY_TO_PREFIX = "__REPLY_TO__:";

// The frame's text (without the length). Pure.
std::string frame_message(std::string_view sender_id, std::string_view body);

// Writes one whole frame to connection, which stays open. Returns the error of the first
// write that failed (bytes written before it stay written), or a value_too_large error with
// nothing written when the text does not fit the 32-bit length.
[[nodiscard]] std::error_code send_message(TcpConnection& connection, std::string_view sender_id,
                                           std::string_view body);

}  // namespace qor
