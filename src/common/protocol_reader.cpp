// Reading the live message frame back from the bytes of one connection.
#include "common/protocol_reader.h"

#include <algorithm>
#include <utility>

#include "common/protocol.h"

namespace qor {

Result<FramedMessage, FrameFault> parse_frame_text(std::string text) {
    if (text.empty() || text.back() != '\n') return Failure{FrameFault::NoFinalLineFeed};
    text.pop_back();
    // The header line names a sender only when it names someone and a body line follows it:
    // for anything else the sender's frame_message can only have written a body from no
    // sender that happens to start like a header, and that is what it is read as.
    if (text.starts_with(REPLY_TO_PREFIX)) {
        const std::size_t end = text.find('\n', REPLY_TO_PREFIX.size());
        if (end != std::string::npos && end > REPLY_TO_PREFIX.size()) {
            FramedMessage message;
            message.from_id = text.substr(REPLY_TO_PREFIX.size(), end - REPLY_TO_PREFIX.size());
            // In place: the body keeps the buffer that already holds it.
            text.erase(0, end + 1);
            message.body = std::move(text);
            return message;
        }
    }
    return FramedMessage{std::string(), std::move(text)};
}

std::optional<std::uint32_t> FrameReader::announced_length() const noexcept {
    if (length_bytes_ < length_.size()) return std::nullopt;
    return length_value_;
}

std::size_t FrameReader::feed(std::string_view input) {
    std::size_t taken = 0;
    if (state_ != State::NeedMore) return taken;
    while (length_bytes_ < length_.size() && taken < input.size()) {
        length_[length_bytes_++] = static_cast<unsigned char>(input[taken++]);
        if (length_bytes_ == length_.size()) {
            finish_length();
            if (state_ != State::NeedMore) return taken;
        }
    }
    if (length_bytes_ < length_.size()) return taken;
    const std::size_t wanted = std::min<std::size_t>(length_value_ - text_.size(), input.size() - taken);
    // The buffer grows to at most twice what has come, never to N ahead of the bytes; once
    // half of the text is there it takes N at once, so a frame is not copied again near its end.
    if (text_.capacity() < text_.size() + wanted)
        text_.reserve(std::min<std::size_t>(length_value_, 2 * (text_.size() + wanted)));
    text_.append(input.data() + taken, wanted);
    taken += wanted;
    if (text_.size() == length_value_) finish_text();
    return taken;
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
    if (length_value_ == 0) finish_text();
}

void FrameReader::finish_text() {
    Result<FramedMessage, FrameFault> parsed = parse_frame_text(std::move(text_));
    text_ = std::string();
    if (!parsed) {
        state_ = State::Bad;
        fault_ = parsed.error();
        return;
    }
    message_ = std::move(parsed).value();
    state_ = State::Complete;
}

FramedMessage FrameReader::take_message() {
    FramedMessage message = std::move(message_);
    message_ = FramedMessage{};
    return message;
}

}  // namespace qor
