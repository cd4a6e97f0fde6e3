// Reading a live frame back: what frame_message writes reads back as what it was given, in
// pieces of any size and with the body read in place; which texts are refused; the limit on
// N; and memory: the buffer holds only the bytes received until the text is reserved, then is
// allocated once at N, and the body is handed out in it.
#include "agent/frame_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/protocol.h"
#include "support/loopback_peer.h"

namespace qor {
namespace {

using State = FrameReader::State;
constexpr std::size_t LIMIT = 16 * 1024 * 1024;

std::string frame_of(std::string_view text) { return test::length_prefix(text.size()) + std::string(text); }

// size bytes of text with a line feed now and then, as a body has.
std::string test_body(std::size_t size) {
    std::string body;
    body.reserve(size);
    for (std::size_t i = 0; i < size; ++i) body.push_back(i % 61 == 60 ? '\n' : static_cast<char>('a' + i % 26));
    return body;
}

struct Read {
    State state = State::NeedMore;
    FrameFault fault = FrameFault::NoFinalLineFeed;
    std::size_t taken = 0;
    LiveMessage message;
};

// Feeds bytes in pieces of piece bytes.
Read read_in_pieces(std::string_view bytes, std::size_t piece, std::size_t limit = LIMIT) {
    FrameReader reader(limit);
    Read read;
    for (std::size_t offset = 0; offset < bytes.size() && reader.state() == State::NeedMore; offset += piece)
        read.taken += reader.feed(bytes.substr(offset, piece));
    read.state = reader.state();
    read.fault = reader.fault();
    if (read.state == State::Complete) read.message = reader.take_message();
    return read;
}

struct RoundTrip {
    const char* name;
    std::string sender;
    std::string body;
};

class FrameRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(FrameRoundTrip, ReadsBackWhatFrameMessageWroteInPiecesOfAnySize) {
    const RoundTrip& trip = GetParam();
    const std::string frame = frame_of(frame_message(trip.sender, trip.body));
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{7}, frame.size()}) {
        const Read read = read_in_pieces(frame, piece);
        ASSERT_EQ(read.state, State::Complete) << "pieces of " << piece;
        EXPECT_EQ(read.taken, frame.size());
        EXPECT_EQ(read.message, (LiveMessage{trip.sender, trip.body})) << "pieces of " << piece;
    }
}

INSTANTIATE_TEST_SUITE_P(Messages, FrameRoundTrip,
                         ::testing::Values(RoundTrip{"prompt", "vantil-sync-prompt", "hi"},
                                           RoundTrip{"no_sender", "", "hi"}, RoundTrip{"nothing_at_all", "", ""},
                                           RoundTrip{"empty_body", "owl", ""},
                                           RoundTrip{"lines_in_body", "owl", "one\ntwo\n\nthree\n"},
                                           RoundTrip{"reply_to_in_body", "owl", "__REPLY_TO__:someone-else\nhi"},
                                           RoundTrip{"non_ascii", "caf\xC3\xA9", "na\xC3\xAFve \xE2\x9C\x93"},
                                           RoundTrip{"carriage_returns", "owl", "a\r\nb\r"},
                                           RoundTrip{"large_body", "owl", std::string(300000, 'x')}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A body from no sender that starts like a header line reads back as the same text: the
// sender's frame_message wrote it so.
TEST(FrameReader, ReadsATextThatOnlyLooksLikeAHeaderAsABodyFromNoSender) {
    struct Case {
        std::string text;
        LiveMessage expected;
    };
    const std::vector<Case> cases = {
        {"__REPLY_TO__:someone\n", {"", "__REPLY_TO__:someone"}},  // a header line and nothing after it
        {"__REPLY_TO__:\nbody\n", {"", "__REPLY_TO__:\nbody"}},    // a header line naming nobody
        {"__REPLY_TO__\nbody\n", {"", "__REPLY_TO__\nbody"}},      // not quite the prefix
        {"__REPLY_TO__:a\n\n", {"a", ""}},                         // a header line and an empty body
    };
    for (const Case& c : cases) {
        const Read read = read_in_pieces(frame_of(c.text), 5);
        ASSERT_EQ(read.state, State::Complete) << c.text;
        EXPECT_EQ(read.message, c.expected) << c.text;
        EXPECT_EQ(frame_message(read.message.from_id, read.message.body), c.text);
    }
}

TEST(FrameReader, RefusesATextWithoutItsFinalLineFeed) {
    for (const std::string text : {"", "hi", "__REPLY_TO__:someone", "__REPLY_TO__:a\nb", "body\n\r"}) {
        const Read read = read_in_pieces(frame_of(text), 2);
        EXPECT_EQ(read.state, State::Bad) << text;
        EXPECT_EQ(read.fault, FrameFault::NoFinalLineFeed) << text;
        EXPECT_EQ(read.taken, text.size() + 4) << "the whole text is read before it is judged";
    }
}

TEST(FrameReader, TakesNothingAfterTheFrameAndNothingOnceFinished) {
    const std::string frame = frame_of("__REPLY_TO__:a\nb\n");
    FrameReader reader(LIMIT);
    EXPECT_EQ(reader.feed(frame + "extra"), frame.size());
    ASSERT_EQ(reader.state(), State::Complete);
    EXPECT_EQ(reader.feed("more"), 0u);
    EXPECT_EQ(reader.take_message(), (LiveMessage{"a", "b"}));
}

TEST(FrameReader, RefusesALengthAboveTheLimitAsSoonAsItIsRead) {
    FrameReader reader(1000);
    EXPECT_EQ(reader.feed(test::length_prefix(1001) + "text that never counts"), 4u);
    EXPECT_EQ(reader.state(), State::Bad);
    EXPECT_EQ(reader.fault(), FrameFault::TooLong);

    const Read at_limit = read_in_pieces(frame_of(std::string(999, 'x') + "\n"), 100, 1000);
    EXPECT_EQ(at_limit.state, State::Complete);

    // The largest length the field holds.
    FrameReader most(LIMIT);
    most.feed(std::string(4, '\xFF'));
    EXPECT_EQ(most.state(), State::Bad);
    EXPECT_EQ(most.announced_length(), std::optional<std::uint32_t>(0xFFFFFFFFu));
}

TEST(FrameReader, HoldsOnlyTheBytesThatCameWhateverTheLengthSays) {
    FrameReader reader(std::size_t{0xFFFFFFFF});
    EXPECT_FALSE(reader.started());
    reader.feed(test::length_prefix(0xFFFFFF00u));
    EXPECT_TRUE(reader.started());
    EXPECT_EQ(reader.announced_length(), std::optional<std::uint32_t>(0xFFFFFF00u));
    reader.feed("ten bytes!");
    EXPECT_EQ(reader.state(), State::NeedMore);
    EXPECT_EQ(reader.text_bytes(), 10u);
    EXPECT_LE(reader.buffer_bytes(), 256u) << "nothing allocated for the 4 GiB announced";
}

// Once reserved, the text's buffer is the one the body is read into and handed out in:
// allocated once at N, never reallocated or doubled. A name copied out of a header line adds
// the name's size, or, when the name is the larger part, the body's: the smaller of the two.
TEST(FrameReader, AllocatesTheTextOnceAtItsLengthWhenReserved) {
    struct Case {
        const char* name;
        std::string sender;
        std::size_t body_size;
        std::size_t fed_before_reserve;  // bytes of text
    };
    const std::vector<Case> cases = {
        {"reserved after the header line", "owl", 1 << 20, 30},
        {"reserved inside the header line", "owl", 1 << 20, 5},
        {"reserved before any text", "owl", 1 << 20, 0},
        {"no sender", "", 1 << 20, 10},
        {"a sender longer than the body", std::string(300000, 's'), 100000, 0},
    };
    constexpr std::size_t SLACK = 256;  // the strings' own small buffers
    constexpr std::size_t PIECE = 64 * 1024;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = test_body(c.body_size);
        const std::string text = frame_message(c.sender, body);
        const std::string frame = frame_of(text);
        const std::size_t header_line = c.sender.empty() ? 0 : REPLY_TO_PREFIX.size() + c.sender.size() + 1;

        FrameReader reader(LIMIT);
        std::size_t offset = 4 + c.fed_before_reserve;
        ASSERT_EQ(reader.feed(std::string_view(frame).substr(0, offset)), offset);
        EXPECT_LE(reader.buffer_bytes(), 2 * c.fed_before_reserve + SLACK) << "only what came is held";
        reader.reserve_text();
        const std::size_t reserved = reader.buffer_bytes();
        EXPECT_GE(reserved, body.size() + 1);
        EXPECT_LE(reserved, text.size() + SLACK) << "one buffer of N";

        // The rest fed, or read in place once the header line is behind, in turns.
        const char* body_start = nullptr;
        std::size_t most = reserved;
        bool in_place = false;
        for (int round = 0; round < 1000 && offset < frame.size() && reader.state() == State::NeedMore; ++round) {
            const std::span<char> space = in_place ? reader.body_space(PIECE) : std::span<char>();
            if (!space.empty()) {
                if (!body_start) body_start = space.data() - (reader.text_bytes() - header_line);
                std::copy_n(frame.data() + offset, space.size(), space.data());
                reader.commit_body(space.size());
                offset += space.size();
            } else {
                offset += reader.feed(std::string_view(frame).substr(offset, PIECE));
            }
            in_place = !in_place;
            most = std::max(most, reader.buffer_bytes());
        }
        ASSERT_EQ(reader.state(), State::Complete);
        const LiveMessage message = reader.take_message();
        EXPECT_EQ(message, (LiveMessage{c.sender, body}));
        ASSERT_NE(body_start, nullptr);
        EXPECT_EQ(message.body.data(), body_start) << "the body is handed out in the buffer it was read into";
        EXPECT_LE(most, reserved + std::min(c.sender.size(), body.size() + 1) + SLACK);
    }
}

TEST(FrameReader, ReadsTheBodyInPlaceOnceTheHeaderLineIsBehind) {
    const std::string text = "__REPLY_TO__:ab\nxyz123\n";
    FrameReader reader(LIMIT);
    reader.feed(test::length_prefix(text.size()) + text.substr(0, 15));
    EXPECT_TRUE(reader.body_space(10).empty()) << "the header line has no end yet";
    reader.feed(text.substr(15, 3));  // its line feed and "xy"

    std::span<char> space = reader.body_space(3);
    ASSERT_EQ(space.size(), 3u);
    std::copy_n("z12", 3, space.data());
    reader.commit_body(2);  // only "z1" came
    EXPECT_EQ(reader.text_bytes(), 20u);
    space = reader.body_space(100);
    ASSERT_EQ(space.size(), 3u) << "never more than the text still to come";
    std::copy_n("23\n", 3, space.data());
    reader.commit_body(3);
    ASSERT_EQ(reader.state(), State::Complete);
    EXPECT_EQ(reader.take_message(), (LiveMessage{"ab", "xyz123"}));
    EXPECT_TRUE(reader.body_space(1).empty());
}

TEST(FrameReader, WaitsForTheRestOfALengthOrText) {
    FrameReader reader(LIMIT);
    EXPECT_EQ(reader.feed(std::string("\0\0", 2)), 2u);
    EXPECT_EQ(reader.length_bytes_missing(), 2u);
    EXPECT_FALSE(reader.announced_length());
    EXPECT_EQ(reader.feed(std::string("\0\x03hi", 4)), 4u);
    EXPECT_EQ(reader.state(), State::NeedMore);
    EXPECT_EQ(reader.feed("\n"), 1u);
    EXPECT_EQ(reader.state(), State::Complete);
}

}  // namespace
}  // namespace qor
