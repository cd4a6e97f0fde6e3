// The UTF-8 decoder beneath the Windows environment, the JSON writer, the home's lossy
// descriptions and the command line's printable text.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/utf8.h"

namespace qor {
namespace {

TEST(Utf8Decode, ReadsEachFormAtItsBoundaries) {
    struct Case {
        std::string bytes;
        std::uint32_t code_point;
    };
    const Case cases[] = {
        {std::string(1, '\0'), 0x0},
        {"\x7f", 0x7F},
        {"\xc2\x80", 0x80},
        {"\xdf\xbf", 0x7FF},
        {"\xe0\xa0\x80", 0x800},
        {"\xed\x9f\xbf", 0xD7FF},
        {"\xee\x80\x80", 0xE000},
        {"\xef\xbf\xbf", 0xFFFF},
        {"\xf0\x90\x80\x80", 0x10000},
        {"\xf4\x8f\xbf\xbf", 0x10FFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code_point);
        for (const bool allow_surrogates : {false, true}) {
            // What follows the sequence is not part of it.
            const auto decoded = decode_utf8_sequence(c.bytes + "x", allow_surrogates);
            ASSERT_TRUE(decoded);
            EXPECT_EQ(decoded->code_point, c.code_point);
            EXPECT_EQ(decoded->length, c.bytes.size());
        }
    }
}

TEST(Utf8Decode, TakesSurrogateFormsOnlyWhenAsked) {
    for (const auto& [bytes, code_point] : {std::pair{"\xed\xa0\x80", 0xD800u}, std::pair{"\xed\xbf\xbf", 0xDFFFu}}) {
        SCOPED_TRACE(code_point);
        EXPECT_FALSE(decode_utf8_sequence(bytes, false));
        const auto decoded = decode_utf8_sequence(bytes, true);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->code_point, code_point);
        EXPECT_EQ(decoded->length, 3u);
    }
}

TEST(Utf8Decode, RefusesWhatIsNoSequence) {
    for (const std::string bytes : {"", "\x80", "\xbf", "\xc0\x80", "\xc1\xbf", "\xe0\x9f\xbf", "\xf0\x8f\xbf\xbf",
                                    "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xff", "\xc3", "\xe2\x82", "\xc3\x41"}) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        EXPECT_FALSE(decode_utf8_sequence(bytes, true));
        EXPECT_EQ(utf8_sequence_length(bytes, true), 0u);
    }
}

TEST(Utf8Scan, CutsABrokenSequenceAfterItsLongestPossibleStart) {
    struct Case {
        std::string bytes;
        bool allow_surrogates;
        Utf8Prefix expected;
    };
    const Case cases[] = {
        {"a", false, {1, true}},
        {"\xe2\x82\xac", false, {3, true}},
        {"\xe2\x82", false, {2, false}},          // truncated after two of three bytes
        {"\xe2\x82z", false, {2, false}},         // the third byte is no continuation
        {"\xf0\x9f\x98z", false, {3, false}},     // three of four
        {"\xe0\x80\x80", false, {1, false}},      // overlong: E0 takes no second byte below A0
        {"\xf4\x90\x80\x80", false, {1, false}},  // beyond U+10FFFF
        {"\xed\xa0\x80", false, {1, false}},      // a surrogate form, refused
        {"\xed\xa0\x80", true, {3, true}},        // and taken
        {"\x80", false, {1, false}},
        {"\xff\x80", false, {1, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        const Utf8Prefix prefix = scan_utf8_sequence(c.bytes, c.allow_surrogates);
        EXPECT_EQ(prefix.length, c.expected.length);
        EXPECT_EQ(prefix.complete, c.expected.complete);
    }
}

}  // namespace
}  // namespace qor
