// The live message frame and its write-all sending.
#include "common/protocol.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

namespace qor {
namespace {

// The one error of our own: the connection took no bytes although some remained.
enum class FramingError { WriteZero = 1 };

class FramingErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "qor.framing"; }
    std::string message(int value) const override {
        switch (static_cast<FramingError>(value)) {
            case FramingError::WriteZero: return "failed to write whole buffer";
        }
        return "unknown framing error";
    }
};

std::error_code make_error_code(FramingError error) noexcept {
    // A function-local constant object: immutable after its thread-safe initialisation.
    static const FramingErrorCategory category;
    return {static_cast<int>(error), category};
}

using Clock = platform::TcpConnection::Clock;

// Offers the remaining bytes of parts, one after the other, until the connection has taken
// all of them; each offer is one gathered write of everything that remains. Each offer waits
// at most until the stall limit after the last progress, and none starts once the whole
// write's limit has passed. Interrupted writes are retried with the same bytes; any other
// error is returned unchanged.
Result<void, std::error_code> write_all(platform::TcpConnection& connection, std::span<std::string_view> parts,
                                        std::chrono::microseconds time_limit) {
    const auto started = Clock::now();
    const auto whole_deadline = started + time_limit;
    auto stall_deadline = started + LIVE_WRITE_STALL_LIMIT;
    while (!parts.empty() && parts.front().empty()) parts = parts.subspan(1);
    while (!parts.empty()) {
        if (Clock::now() >= whole_deadline) return Failure{std::make_error_code(std::errc::timed_out)};
        auto written = connection.write_some(parts, std::min(stall_deadline, whole_deadline));
        if (!written) {
            if (written.error() == std::errc::interrupted) continue;
            return Failure{written.error()};
        }
        if (written.value() == 0) return Failure{make_error_code(FramingError::WriteZero)};
        stall_deadline = Clock::now() + LIVE_WRITE_STALL_LIMIT;
        // Drop what was taken from the front: whole parts, then the start of the next.
        std::size_t taken = written.value();
        while (!parts.empty() && taken >= parts.front().size()) {
            taken -= parts.front().size();
            parts = parts.subspan(1);
        }
        if (!parts.empty()) parts.front().remove_prefix(taken);
    }
    return {};
}

// The header line that precedes the body: empty for an empty sender.
std::string header_line(std::string_view sender_id) {
    std::string header;
    if (sender_id.empty()) return header;
    header.reserve(REPLY_TO_PREFIX.size() + sender_id.size() + 1);
    header.append(REPLY_TO_PREFIX);
    header.append(sender_id);
    header.push_back('\n');
    return header;
}

// N for this message, or nothing when the text would not fit the 32-bit length field. Sizes
// are added with overflow checks, since a body near SIZE_MAX must not wrap around.
std::optional<std::uint32_t> text_length(std::string_view sender_id, std::string_view body) noexcept {
    constexpr std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
    const std::uint64_t header = sender_id.empty() ? 0 : REPLY_TO_PREFIX.size() + std::uint64_t{sender_id.size()} + 1;
    if (header > limit || body.size() > limit) return std::nullopt;
    const std::uint64_t total = header + std::uint64_t{body.size()} + 1;
    if (total > limit) return std::nullopt;
    return static_cast<std::uint32_t>(total);
}

}  // namespace

std::string frame_message(std::string_view sender_id, std::string_view body) {
    std::string text = header_line(sender_id);
    text.reserve(text.size() + body.size() + 1);
    text.append(body);
    text.push_back('\n');
    return text;
}

bool frame_is_unambiguous(std::string_view sender_id, std::string_view body) noexcept {
    if (sender_id.find('\n') != std::string_view::npos) return false;
    return !(sender_id.empty() && body.starts_with(REPLY_TO_PREFIX));
}

Result<void, std::error_code> send_message(platform::TcpConnection& connection, std::string_view sender_id,
                                           std::string_view body) {
    // Such a frame would reach the agent as a message from someone else: it is refused before
    // its first byte rather than sent for the agent to misread.
    if (!frame_is_unambiguous(sender_id, body)) return Failure{std::make_error_code(std::errc::invalid_argument)};
    const auto length = text_length(sender_id, body);
    if (!length) return Failure{std::make_error_code(std::errc::value_too_large)};

    const std::array<char, 4> length_bytes{
        static_cast<char>((*length >> 24) & 0xFF),
        static_cast<char>((*length >> 16) & 0xFF),
        static_cast<char>((*length >> 8) & 0xFF),
        static_cast<char>(*length & 0xFF),
    };
    // The frame goes out as four parts (length, header line, body, final line feed) in as few
    // writes as the connection allows, one for a small message: a large body is never copied,
    // and a small message is not split into segments the agent would be woken for one by one.
    // The bytes on the wire are the length and exactly frame_message's text.
    const std::string header = header_line(sender_id);
    std::array<std::string_view, 4> parts{std::string_view(length_bytes.data(), length_bytes.size()), header, body,
                                          "\n"};
    // A TCP connection has no buffer of its own here, so there is nothing to flush after this.
    return write_all(connection, parts, live_write_time_limit(*length));
}

}  // namespace qor
