// Reading the live message frame back, the inverse of frame_message: a 4-byte big-endian
// length N, then N bytes of text that end in a line feed. A text that starts with
// "__REPLY_TO__:" and a non-empty name up to its first line feed, with more after that line,
// carries the sender in that header line and the body after it; any other text is a body
// from no sender. Either way frame_message gives the same text back from what is read, so
// nothing a sender framed is ever refused.
//
// Pure: no input or output, bytes in and a message out. The buffer grows with the bytes that
// arrive, never ahead of them from N.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <qor/agent_listener.h>

namespace qor {

// Why a frame is refused.
enum class FrameFault {
    TooLong,          // N is above the reader's limit; the text is never read
    NoFinalLineFeed,  // the text does not end in a line feed (an empty text, a header line without end)
};

// Reads one frame from bytes fed as they arrive, in pieces of any size. The text is kept in
// two parts, a possible header line and the rest, so that a body is never moved to drop the
// header in front of it; and once the header line is behind, the rest of the body can be
// read straight into its place (body_space, commit_body) instead of being fed.
class FrameReader {
public:
    enum class State {
        NeedMore,  // the length or part of the text is still to come
        Complete,  // all N bytes are read: take_message() has the message
        Bad,       // refused: fault() says why
    };

    // Texts longer than max_text_bytes are refused as soon as their length is read.
    explicit FrameReader(std::size_t max_text_bytes) noexcept : max_text_bytes_(max_text_bytes) {}

    // Takes bytes from the front of input, as many as the frame still needs, and returns how
    // many it took; what is left over lies beyond the frame. Takes nothing once the frame is
    // Complete or Bad.
    std::size_t feed(std::string_view input);

    // Room for up to at_most more bytes of the body at its end, to be written by a read and
    // then kept with commit_body; empty while the length or a possible header line is still
    // being read, and once the frame is finished. Never more than the text still to come.
    std::span<char> body_space(std::size_t at_most);
    // Keeps count bytes written into the last body_space (the rest of it is dropped).
    void commit_body(std::size_t count);

    State state() const noexcept { return state_; }
    // Why the frame is Bad; meaningless in the other states.
    FrameFault fault() const noexcept { return fault_; }
    // True once any byte has been fed.
    bool started() const noexcept { return length_bytes_ > 0; }
    // N, once its four bytes are read.
    std::optional<std::uint32_t> announced_length() const noexcept;
    // How many of the four length bytes are still to come.
    std::size_t length_bytes_missing() const noexcept { return length_.size() - length_bytes_; }
    // The bytes of text held so far.
    std::size_t text_bytes() const noexcept { return head_.size() + body_.size(); }

    // The message of a Complete frame, moved out; the reader is spent afterwards.
    LiveMessage take_message();

private:
    void finish_length();
    std::size_t feed_head(std::string_view input);
    void append_body(std::string_view input);
    void grow_body(std::size_t more);
    void finish_if_whole();

    std::size_t max_text_bytes_;
    State state_ = State::NeedMore;
    FrameFault fault_ = FrameFault::NoFinalLineFeed;
    std::array<unsigned char, 4> length_{};
    std::size_t length_bytes_ = 0;
    std::uint32_t length_value_ = 0;
    // While in_head_, the text so far matches "__REPLY_TO__:" and has no line feed yet after
    // it; head_ then holds all of it. Afterwards head_ holds the header line, line feed
    // included (or nothing, when the text did not start like one), and body_ the rest.
    bool in_head_ = true;
    std::string head_;
    std::string body_;
    std::size_t body_space_ = 0;  // bytes of body_ given out by body_space and not yet kept
    LiveMessage message_;
};

}  // namespace qor
