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
    std::string_view rest = input.substr(taken,
                                         std::min<std::size_t>(length_value_ - text_bytes(), input.size() - taken));
    taken += rest.size();
    if (in_head_) rest.remove_prefix(feed_head(rest));
    append_body(rest);
    finish_if_whole();
    return taken;
}

// Takes what still matches the header's prefix, then everything up to and with the line feed
// that ends the header line; how many bytes of input it took.
std::size_t FrameReader::feed_head(std::string_view input) {
    std::size_t taken = 0;
    while (taken < input.size() && head_.size() < REPLY_TO_PREFIX.size()) {
        if (input[taken] != REPLY_TO_PREFIX[head_.size()]) {
            // Not a header line after all: what was held is the start of the body.
            in_head_ = false;
            body_ = std::move(head_);
            head_ = std::string();
            return taken;
        }
        head_.push_back(input[taken++]);
    }
    const std::string_view rest = input.substr(taken);
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
        head_.append(rest);
        return input.size();
    }
    head_.append(rest.substr(0, end + 1));
    in_head_ = false;
    return taken + end + 1;
}

// The body's buffer grows to at most twice what has come, never to N ahead of the bytes; once
// half of the text is there it takes the whole rest at once, so it is not copied again near
// its end.
void FrameReader::grow_body(std::size_t more) {
    if (body_.capacity() >= body_.size() + more) return;
    const std::size_t body_length = length_value_ - head_.size();
    body_.reserve(std::min<std::size_t>(body_length, 2 * (text_bytes() + more)));
}

void FrameReader::append_body(std::string_view input) {
    if (input.empty()) return;
    grow_body(input.size());
    body_.append(input);
}

std::span<char> FrameReader::body_space(std::size_t at_most) {
    if (state_ != State::NeedMore || in_head_ || length_bytes_ < length_.size() || body_space_ > 0) return {};
    const std::size_t room = std::min<std::size_t>(at_most, length_value_ - text_bytes());
    if (room == 0) return {};
    grow_body(room);
    const std::size_t start = body_.size();
    body_.resize(start + room);
    body_space_ = room;
    return {body_.data() + start, room};
}

void FrameReader::commit_body(std::size_t count) {
    body_.resize(body_.size() - body_space_ + std::min(count, body_space_));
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
    if (state_ != State::NeedMore || text_bytes() < length_value_) return;
    const std::string& last_part = body_.empty() ? head_ : body_;
    if (last_part.empty() || last_part.back() != '\n') {
        state_ = State::Bad;
        fault_ = FrameFault::NoFinalLineFeed;
        return;
    }
    // The header line names a sender only when it names someone and a body line follows it:
    // for anything else the sender's frame_message can only have written a body from no
    // sender that happens to start like a header, and that is what it is read as.
    const bool header = !in_head_ && head_.size() > REPLY_TO_PREFIX.size() + 1 && !body_.empty();
    if (header) {
        message_.from_id = head_.substr(REPLY_TO_PREFIX.size(), head_.size() - REPLY_TO_PREFIX.size() - 1);
    } else {
        body_.insert(0, head_);
    }
    head_ = std::string();
    body_.pop_back();
    message_.body = std::move(body_);
    body_ = std::string();
    state_ = State::Complete;
}

LiveMessage FrameReader::take_message() {
    LiveMessage message = std::move(message_);
    message_ = LiveMessage{};
    return message;
}

}  // namespace qor
