// Fuzzes the reader of the live frame against the frame's own table:
//   offset 0, 4 bytes: N, big-endian; offset 4, N bytes: the text;
//   text = "__REPLY_TO__:" S "\n" B "\n" (N = S + B + 15) for a sender S, B "\n" (N = B + 1)
//   without one.
// The first input byte chooses how the rest is cut into the pieces that are fed, whether the
// body is also read in place, and whether the rest is a stream as it stands or a sender and a
// body to frame by the table first; each is read with the text reserved as soon as its length
// is known, and without.
//
// For a stream: the reader takes the four length bytes and exactly N more; it refuses N
// above its limit after the length alone; it refuses a text without a final line feed; any
// other text gives a message whose frame by the table is that very text, whose sender holds
// no line feed, and whose sender is the header line's name whenever the text holds a header
// line with a name and something after it. How the bytes are cut, whether the body is read in
// place, and whether the text is reserved never changes the outcome.
// Memory, at every step: unreserved, the reader holds about what came (at most three times
// the text read), whatever N says; reserved, no more than N and the smaller of the sender and
// the body again (at most N and a half), never a doubled buffer.
// For a sender and a body: the frame by the table reads back as the same message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "agent/frame_reader.h"

#include "fuzz_support.h"

namespace {

using qor::fuzz::check;

constexpr std::size_t LIMIT = 4096;
constexpr std::size_t SLACK = 128;  // the strings' own small buffers
constexpr std::string_view PREFIX = "__REPLY_TO__:";

// The text of a message by the table.
std::string table_text(std::string_view sender, std::string_view body) {
    if (sender.empty()) return std::string(body) + "\n";
    return std::string(PREFIX) + std::string(sender) + "\n" + std::string(body) + "\n";
}

std::string length_bytes(std::size_t n) {
    return {static_cast<char>((n >> 24) & 0xff), static_cast<char>((n >> 16) & 0xff),
            static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
}

struct Outcome {
    qor::FrameReader::State state = qor::FrameReader::State::NeedMore;
    qor::FrameFault fault = qor::FrameFault::NoFinalLineFeed;
    std::size_t taken = 0;
    qor::LiveMessage message;
};

// What the reader may hold at this step (see the file's comment).
void check_memory(const qor::FrameReader& reader, bool reserved) {
    if (!reserved) {
        check(reader.buffer_bytes() <= 3 * reader.text_bytes() + SLACK, "unreserved, the reader holds about what came");
        return;
    }
    const std::size_t n = reader.announced_length().value_or(0);
    check(reader.buffer_bytes() <= n + n / 2 + SLACK, "reserved, the reader holds N and at most half of it again");
}

// Feeds stream in pieces of piece bytes (all at once for 0), as a connection would; with
// direct, a piece goes straight into the body's place whenever the reader offers one; with
// reserve, the text is reserved as soon as its length is read.
Outcome read(std::string_view stream, std::size_t piece, bool direct = false, bool reserve = false) {
    qor::FrameReader reader(LIMIT);
    Outcome outcome;
    std::size_t offset = 0;
    bool reserved = false;
    while (offset < stream.size() && reader.state() == qor::FrameReader::State::NeedMore) {
        if (reserve && !reserved && reader.announced_length()) {
            reader.reserve_text();
            reserved = true;
        }
        const std::size_t size = piece == 0 ? stream.size() - offset : std::min(piece, stream.size() - offset);
        const std::span<char> space = direct ? reader.body_space(size) : std::span<char>();
        std::size_t took = 0;
        if (!space.empty()) {
            check(space.size() <= size, "the body's space is no larger than asked");
            std::copy_n(stream.data() + offset, space.size(), space.data());
            reader.commit_body(space.size());
            took = space.size();
        } else {
            took = reader.feed(stream.substr(offset, size));
            check(took <= size, "the reader takes no more than it is given");
            // A piece is taken whole unless the frame ends or is refused inside it.
            check(took == size || reader.state() != qor::FrameReader::State::NeedMore, "a piece is taken whole");
        }
        outcome.taken += took;
        offset += took;
        check_memory(reader, reserved);
        if (took == 0) break;
    }
    if (reader.state() != qor::FrameReader::State::NeedMore) {
        check(reader.feed("x") == 0, "a finished reader takes nothing more");
        check(reader.body_space(1).empty(), "a finished reader offers no space");
    }
    outcome.state = reader.state();
    outcome.fault = reader.fault();
    if (outcome.state == qor::FrameReader::State::Complete) outcome.message = reader.take_message();
    return outcome;
}

// The name of a header line with something after it, when the text has one.
bool header_name(std::string_view text, std::string_view& name) {
    if (text.substr(0, PREFIX.size()) != PREFIX) return false;
    const std::size_t end = text.find('\n', PREFIX.size());
    if (end == std::string_view::npos || end == PREFIX.size() || end + 1 >= text.size()) return false;
    name = text.substr(PREFIX.size(), end - PREFIX.size());
    return true;
}

void check_stream(std::string_view stream, const Outcome& outcome) {
    using State = qor::FrameReader::State;
    if (stream.size() < 4) {
        check(outcome.state == State::NeedMore && outcome.taken == stream.size(), "a short length waits for more");
        return;
    }
    const std::size_t n = (std::size_t{static_cast<unsigned char>(stream[0])} << 24) |
                          (std::size_t{static_cast<unsigned char>(stream[1])} << 16) |
                          (std::size_t{static_cast<unsigned char>(stream[2])} << 8) |
                          std::size_t{static_cast<unsigned char>(stream[3])};
    if (n > LIMIT) {
        check(outcome.state == State::Bad && outcome.fault == qor::FrameFault::TooLong && outcome.taken == 4,
              "a length above the limit is refused after its four bytes");
        return;
    }
    if (stream.size() - 4 < n) {
        check(outcome.state == State::NeedMore && outcome.taken == stream.size(), "a short text waits for more");
        return;
    }
    check(outcome.taken == 4 + n, "the reader takes the length and exactly N bytes");
    const std::string_view text = stream.substr(4, n);
    if (text.empty() || text.back() != '\n') {
        check(outcome.state == State::Bad && outcome.fault == qor::FrameFault::NoFinalLineFeed,
              "a text without a final line feed is refused");
        return;
    }
    check(outcome.state == State::Complete, "a text with a final line feed is a message");
    const qor::LiveMessage& message = outcome.message;
    check(table_text(message.from_id, message.body) == text, "the message framed by the table is the text");
    check(message.from_id.find('\n') == std::string::npos, "a sender holds no line feed");
    std::string_view name;
    if (header_name(text, name)) check(message.from_id == name, "a header line with a body after it names the sender");
    else check(message.from_id.empty(), "without a header line there is no sender");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = data[0] & 0x3f;  // 0: all at once
    const bool framed = (data[0] & 0x80) != 0;
    const std::string_view rest = qor::fuzz::as_text(data + 1, size - 1);

    if (!framed) {
        const Outcome whole = read(rest, 0);
        check_stream(rest, whole);
        for (const bool direct : {false, true}) {
            for (const bool reserve : {false, true}) {
                const Outcome pieces = read(rest, piece == 0 ? 1 : piece, direct, reserve);
                check(pieces.state == whole.state && pieces.taken == whole.taken && pieces.message == whole.message &&
                          (whole.state != qor::FrameReader::State::Bad || pieces.fault == whole.fault),
                      "how the bytes are cut, whether the body is read in place, and whether the text is reserved "
                      "change nothing");
            }
        }
        return 0;
    }

    // A sender (its line feeds dropped: a sender id holds none) and a body, framed by the table.
    const std::size_t sender_size = rest.empty()
                                        ? 0
                                        : std::min<std::size_t>(static_cast<unsigned char>(rest[0]), rest.size() - 1);
    std::string sender(rest.substr(rest.empty() ? 0 : 1, sender_size));
    sender.erase(std::remove(sender.begin(), sender.end(), '\n'), sender.end());
    const std::string_view body = rest.substr(std::min(rest.size(), 1 + sender_size));
    const std::string text = table_text(sender, body);
    if (text.size() > LIMIT) return 0;
    const std::string stream = length_bytes(text.size()) + text + "trailing";
    for (const bool reserve : {false, true}) {
        const Outcome outcome = read(stream, piece, (data[0] & 0x40) != 0, reserve);
        check(outcome.state == qor::FrameReader::State::Complete && outcome.taken == 4 + text.size(),
              "a frame by the table is read whole, and nothing after it");
        if (!sender.empty()) {
            check(outcome.message.from_id == sender && outcome.message.body == body,
                  "a frame by the table reads back as its sender and body");
        } else {
            check(table_text(outcome.message.from_id, outcome.message.body) == text,
                  "a frame without a sender reads back as the same text");
        }
    }
    return 0;
}
