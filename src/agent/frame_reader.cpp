// Reading the live message frame back from the bytes of one connection.
#include "agent/frame_reader.h"

#include <algorithm>
#include <utility>

#include "common/protocol.h"

namespace qor {

std::optional<std::uint32_t> FrameReader::announced_length() const noexcept {
    if (length_bytes_ < length_.size()) return std::nullopt;
    return length_value_;
}

std::size_t FrameReader::feed(std::string_view input) {
    std::size_t taken = 0;
    if (state_ != State::NeedMore || body_space_ > 0) return taken;
    while (length_bytes_ < length_.size() && taken < input.size()) {
        length_[length_bytes_++] = static_cast<unsigned char>(input[taken++]);
        if (length_bytes_ == length_.size()) {
            finish_length();
            if (state_ != State::NeedMore) return taken;
        }
    }
    if (length_bytes_ < length_.size()) return taken;
    std::string_view rest = input.substr(taken, std::min<std::size_t>(length_value_ - text_read_, input.size() - taken));
    taken += rest.size();
    if (in_head_) feed_head(rest);
    append_text(rest);
    finish_if_whole();
    return taken;
}

// Takes from the front of input what belongs to a possible header line: everything while
// the text still matches the prefix and has no line feed after it, up to and with the line
// feed when one comes; nothing once the text turns out not to start like a header line, which
// is then all body, left in input.
void FrameReader::feed_head(std::string_view& input) {
    std::size_t checked = 0;
    for (; checked < input.size() && text_.size() + checked < REPLY_TO_PREFIX.size(); ++checked) {
        if (input[checked] != REPLY_TO_PREFIX[text_.size() + checked]) {
            in_head_ = false;
            return;
        }
    }
    const std::size_t end = input.find('\n', checked);
    const std::size_t part = end == std::string_view::npos ? input.size() : end + 1;
    append_text(input.substr(0, part));
    input.remove_prefix(part);
    if (end != std::string_view::npos) end_head();
}

// The header line, line feed included, is all of text_. It names a sender only when it names
// someone and a body line follows it: for anything else the sender's frame_message can only
// have written a body from no sender that happens to start like a header, and that is what it
// stays. N says already whether anything follows.
void FrameReader::end_head() {
    in_head_ = false;
    const std::size_t line = text_.size();
    const std::size_t name_size = line - REPLY_TO_PREFIX.size() - 1;
    if (name_size == 0 || line == length_value_) return;
    const std::size_t rest = length_value_ - line;
    if (name_size <= rest) {
        // The usual case: the name is copied out and the buffer starts over for the body.
        message_.from_id.assign(text_, REPLY_TO_PREFIX.size(), name_size);
        text_.clear();
        return;
    }
    // A name longer than all that follows it: the buffer stays the name's and the body gets
    // one of its own, the smaller of the two allocations.
    message_.from_id = std::move(text_);
    message_.from_id.pop_back();
    message_.from_id.erase(0, REPLY_TO_PREFIX.size());
    text_ = std::string();
    if (reserved_) text_.reserve(rest);
}

void FrameReader::append_text(std::string_view input) {
    text_.append(input);
    text_read_ += input.size();
}

void FrameReader::reserve_text() {
    if (state_ != State::NeedMore || length_bytes_ < length_.size() || reserved_) return;
    reserved_ = true;
    // What text_ holds and all that is still to come: a header line still in it is counted,
    // for it may turn out to be body.
    text_.reserve(text_.size() + (length_value_ - text_read_));
}

std::span<char> FrameReader::body_space(std::size_t at_most) {
    if (state_ != State::NeedMore || in_head_ || length_bytes_ < length_.size() || body_space_ > 0) return {};
    const std::size_t room = std::min<std::size_t>(at_most, length_value_ - text_read_);
    if (room == 0) return {};
    const std::size_t start = text_.size();
    // Once reserved, within the capacity: no reallocation, only these bytes zeroed before the
    // read writes over them (std::string has no uninitialised resize before C++23).
    text_.resize(start + room);
    body_space_ = room;
    return {text_.data() + start, room};
}

void FrameReader::commit_body(std::size_t count) {
    const std::size_t kept = std::min(count, body_space_);
    text_.resize(text_.size() - body_space_ + kept);
    text_read_ += kept;
    body_space_ = 0;
    finish_if_whole();
}

void FrameReader::finish_length() {
    length_value_ = (std::uint32_t{length_[0]} << 24) | (std::uint32_t{length_[1]} << 16) |
                    (std::uint32_t{length_[2]} << 8) | std::uint32_t{length_[3]};
    if (length_value_ > max_text_bytes_) {
        state_ = State::Bad;
        fault_ = FrameFault::TooLong;
        return;
    }
    // An empty text has no final line feed: the frame is whole, and bad, at once.
    finish_if_whole();
}

void FrameReader::finish_if_whole() {
    if (state_ != State::NeedMore || text_read_ < length_value_) return;
    // A header line taken out was followed by more text, so text_ holds the text's last byte.
    if (text_.empty() || text_.back() != '\n') {
        state_ = State::Bad;
        fault_ = FrameFault::NoFinalLineFeed;
        return;
    }
    text_.pop_back();
    message_.body = std::move(text_);
    text_ = std::string();
    state_ = State::Complete;
}

LiveMessage FrameReader::take_message() {
    LiveMessage message = std::move(message_);
    message_ = LiveMessage{};
    return message;
}

}  // namespace qor
