// Environment variables on Windows: UTF-8 in and out, UTF-16 in the system, and values that
// are not valid Unicode.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "windows_test_support.h"

namespace qor {
namespace {

// One variable under two spellings: NAME goes to the platform functions, WIDE_NAME to the helpers
// that deal with the system's own UTF-16 value. The two must stay identical, or a test would set
// one variable and check another.
constexpr const char* NAME = "QOR_WIN_ENV_TEST";
constexpr const wchar_t* WIDE_NAME = L"QOR_WIN_ENV_TEST";

// Each value is checked on both sides: set_env writes it, read_wide_env shows the UTF-16 the
// system holds, and get_env must give the first bytes back. Two matching mistakes in set_env and
// get_env would cancel out without the middle check.
TEST(WinEnvironment, NonAsciiValuesRoundTripThroughUtf16) {
    test::ScopedWideEnv clean(WIDE_NAME, nullptr);
    struct Case {
        const char* utf8;
        const wchar_t* utf16;
    };
    // U+1D11E lies outside the 16-bit range, so its four UTF-8 bytes become two UTF-16 units, D834
    // DD1E. The empty case tells a variable set to nothing from one that is not set.
    for (const Case& c :
         {Case{"caf\xc3\xa9", L"caf\u00e9"}, Case{"\xe2\x9c\x93 \xe6\x97\xa5\xe6\x9c\xac", L"\u2713 \u65e5\u672c"},
          Case{"\xf0\x9d\x84\x9e clef", L"\U0001D11E clef"}, Case{"", L""}}) {
        SCOPED_TRACE(c.utf8);
        ASSERT_TRUE(platform::set_env(NAME, c.utf8));
        EXPECT_EQ(test::read_wide_env(WIDE_NAME), std::wstring(c.utf16)) << "what the system holds";
        auto value = platform::get_env(NAME);
        ASSERT_TRUE(value) << "an empty value is still set";
        EXPECT_EQ(value->text, c.utf8);
        EXPECT_TRUE(value->valid_unicode);
    }
}

TEST(WinEnvironment, RemovesAndToleratesRemovingTwice) {
    test::ScopedWideEnv clean(WIDE_NAME, L"set");
    EXPECT_TRUE(platform::unset_env(NAME));
    EXPECT_FALSE(platform::get_env(NAME));
    EXPECT_FALSE(test::read_wide_env(WIDE_NAME));
    EXPECT_TRUE(platform::unset_env(NAME)) << "removing an unset variable succeeds";
}

// 20000 characters stay under the Windows limit of 32767 but are far more than a small fixed
// buffer holds, so a read that did not fit its buffer to the value would fail here.
TEST(WinEnvironment, LongValuesAreReadWhole) {
    test::ScopedWideEnv clean(WIDE_NAME, nullptr);
    const std::string value(20000, 'x');
    ASSERT_TRUE(platform::set_env(NAME, value));
    auto read = platform::get_env(NAME);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->text, value);
}

TEST(WinEnvironment, LoneSurrogateIsNotUnicodeAndReadsLosslessly) {
    struct Case {
        std::wstring system;
        std::string wtf8;
    };
    // A lone surrogate is spelled as the three bytes its number would take: 0xD800 gives ED A0 80.
    // The first literal is split before "b" because b is a hex digit and would otherwise be read
    // as part of the \x80 escape.
    const Case cases[] = {
        {std::wstring(L"a") + wchar_t(0xD800) + L"b",
         "a\xed\xa0\x80"
         "b"},                                                    // lone high surrogate
        {std::wstring(L"x") + wchar_t(0xDFFF), "x\xed\xbf\xbf"},  // lone low surrogate at the end
        {std::wstring(1, wchar_t(0xDC00)) + wchar_t(0xD800), "\xed\xb0\x80\xed\xa0\x80"},  // low before high: no pair
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wtf8);
        {
            test::ScopedWideEnv odd(WIDE_NAME, c.system.c_str());
            auto value = platform::get_env(NAME);
            ASSERT_TRUE(value);
            EXPECT_FALSE(value->valid_unicode);
            EXPECT_EQ(value->text, c.wtf8);
            // Setting the text read back restores exactly what the system held.
            ASSERT_TRUE(platform::unset_env(NAME));
            // The variable was unset just before, so the next check passes only if this call
            // really writes the value; otherwise the old one would still be there.
            ASSERT_TRUE(platform::set_env(NAME, value->text));
            EXPECT_EQ(test::read_wide_env(WIDE_NAME), c.system);
        }
    }
}

TEST(WinEnvironment, RefusesWhatTheSystemCannotHold) {
    test::ScopedWideEnv clean(WIDE_NAME, L"kept");
    struct Case {
        const char* why;
        std::string value;
    };
    // The length 3 keeps the NUL and the "b" after it in the string. The surrogate pair is refused
    // although lone halves are accepted: as UTF-16 it would be D800 DC00, which is U+10000 and
    // reads back as F0 90 80 80, not as the six bytes given.
    const Case cases[] = {
        {"NUL inside", std::string("a\0b", 3)},
        {"invalid UTF-8", "\xff"},
        {"overlong form", "\xc0\xaf"},
        {"truncated sequence", "caf\xc3"},
        {"surrogate pair spelled as two three-byte forms", "\xed\xa0\x80\xed\xb0\x80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(platform::set_env(NAME, c.value).error(), std::errc::invalid_argument);
        EXPECT_EQ(test::read_wide_env(WIDE_NAME), std::wstring(L"kept")) << "a refused value changes nothing";
    }
    // An empty name is refused, and so is one with "=", the character that parts name from value
    // in the environment block. Reading an empty name gives no value.
    EXPECT_EQ(platform::set_env("", "x").error(), std::errc::invalid_argument);
    EXPECT_EQ(platform::set_env("A=B", "x").error(), std::errc::invalid_argument);
    EXPECT_FALSE(platform::get_env(""));
}

TEST(WinEnvironment, HomeRulesAreWindows) { EXPECT_EQ(platform::home_rules(), platform::HomeRules::Windows); }

}  // namespace
}  // namespace qor
