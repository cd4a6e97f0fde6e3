// Reading the live message frame back, the inverse of frame_message: a 4-byte big-endian
// length N, then N bytes of text that end in a line feed. A text that starts with
// "__REPLY_TO__:" and a non-empty name up to its first line feed, with more after that line,
// carries the sender in that header line and the body after it; any other text is a body
// from no sender. Either way frame_message gives the same text back from what is read, so
// nothing a sender framed is ever refused.
//
// Pure: no input or output, bytes in and a message out. Memory: a length alone pins
// nothing. Until reserve_text() the text is held in a buffer that grows with the bytes that
// arrive, never ahead of them from N; reserve_text(), called once the caller has room for the
// whole text, allocates the text's buffer once at N, and the body is read into it and handed
// out in it, never moved or copied.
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

// Reads one frame from bytes fed as they arrive, in pieces of any size. The header line is
// taken out as soon as its line feed comes, so the body starts at the front of the text's
// buffer and is never moved to drop the header in front of it; once the header line is
// behind, the rest of the body can be read straight into its place (body_space,
// commit_body) instead of being fed.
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

    // Allocates the text's buffer at once for all N bytes, the few held so far moved into it,
    // so that it is never reallocated while the rest arrives. For a caller that has room for
    // the whole text; before it the buffer holds only what came. Does nothing before the
    // length is read, after the frame is finished, or a second time.
    void reserve_text();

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
    // The bytes of text read so far.
    std::size_t text_bytes() const noexcept { return text_read_; }
    // The bytes allocated for the text and the message (their strings' capacities): what the
    // reader pins in memory now.
    std::size_t buffer_bytes() const noexcept {
        return text_.capacity() + message_.from_id.capacity() + message_.body.capacity();
    }

    // The message of a Complete frame, moved out; the reader is spent afterwards.
    LiveMessage take_message();

private:
    void finish_length();
    void feed_head(std::string_view& input);
    void end_head();
    void append_text(std::string_view input);
    void finish_if_whole();

    std::size_t max_text_bytes_;
    State state_ = State::NeedMore;
    FrameFault fault_ = FrameFault::NoFinalLineFeed;
    std::array<unsigned char, 4> length_{};
    std::size_t length_bytes_ = 0;
    std::uint32_t length_value_ = 0;
    std::size_t text_read_ = 0;
    // While in_head_, the text so far matches "__REPLY_TO__:" and has no line feed yet after
    // it. text_ holds the text read so far, less a header line once one is taken out (its
    // name is then in message_.from_id): at the end it is the body and its line feed.
    bool in_head_ = true;
    bool reserved_ = false;
    // The body is handed out as the std::string it was read into, so this buffer is that
    // string: reserved at N it takes every byte without reallocating, and moving it into the
    // message copies nothing. (A buffer of its own, uninitialised by make_unique_for_overwrite,
    // would cost a second N-byte allocation and a copy to become a std::string.) reserve
    // leaves the capacity uninitialised; only body_space zeroes its piece, at most one read's
    // size, just before the read writes over it.
    std::string text_;
    std::size_t body_space_ = 0;  // bytes at the end of text_ given out by body_space and not yet kept
    LiveMessage message_;
};

}  // namespace qor
