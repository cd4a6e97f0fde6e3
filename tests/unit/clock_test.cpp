// The time text: whole seconds in UTC, the fraction dropped, whatever the local time zone,
// and a clock before 1970 refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <qor/fatal_error.h>
#include <qor/sync_prompt.h>

#include "base/time_text.h"
#include "support/test_support.h"

namespace qor {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

// Seconds since 1970 plus a fraction; the seconds values were worked out apart from this code.
system_clock::time_point at(std::int64_t seconds, std::chrono::nanoseconds fraction = 0ns) {
    // The sum is taken in nanoseconds and may be negative in either part: at(-2, 500ms) is 1.5 s
    // before 1970. A 64-bit count of nanoseconds reaches about 9223372036 s, so the largest value
    // used here, 4107542400, fits.
    return system_clock::time_point{
        std::chrono::duration_cast<system_clock::duration>(std::chrono::seconds{seconds} + fraction)};
}

// The same text from the C library's reentrant UTC conversion, as a second opinion.
std::string c_library_text(system_clock::time_point time) {
    // Rounded down first because to_time_t may itself round or truncate a fraction, depending on
    // the library.
    const std::time_t seconds = system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    std::tm fields{};
    // A failed conversion returns words that match no time text, so the comparison in the calling
    // test fails and shows them.
    if (::gmtime_r(&seconds, &fields) == nullptr) return "gmtime_r failed";
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields);
    return std::string(text, length);
}

// Sets TZ for the local time functions and undoes it: the environment first, then tzset() once
// the old value is back (members are destroyed in reverse order).
class ScopedTimeZone {
public:
    // env_ is initialised before this body runs, so tzset() already reads the new zone.
    explicit ScopedTimeZone(const char* zone) : env_("TZ", zone) { ::tzset(); }

private:
    // Must stay declared above env_. With the two swapped, tzset() would run while TZ still held
    // the test's zone, and later tests would keep it.
    struct ResetOnExit {
        ~ResetOnExit() { ::tzset(); }
    } reset_;
    test::ScopedEnv env_;
};

// The local offset from UTC at time, in seconds, as the C library sees it now.
long local_offset(system_clock::time_point time) {
    const std::time_t seconds = system_clock::to_time_t(time);
    std::tm fields{};
    // Failure returns the same 0 as UTC, which IgnoresTheLocalTimeZone treats as a zone that did
    // not take effect.
    if (::localtime_r(&seconds, &fields) == nullptr) return 0;
    // Seconds east of UTC: 50400 for Kiritimati, and -36000 for Adak in January.
    return fields.tm_gmtoff;
}

struct TextCase {
    system_clock::time_point time;
    const char* text;
};

TEST(ClockText, WritesWholeSecondsInUtcDroppingTheFraction) {
    const std::vector<TextCase> cases = {
        {at(1769850900, 999ms), "2026-01-31T09:15:00Z"},
        {at(1769850900), "2026-01-31T09:15:00Z"},
        {at(1769850899, 999'999'999ns), "2026-01-31T09:14:59Z"},
        {at(0), "1970-01-01T00:00:00Z"},
        {at(0, 1ns), "1970-01-01T00:00:00Z"},
        {at(1709251199, 999'999'999ns), "2024-02-29T23:59:59Z"},
        {at(946684799, 500ms), "1999-12-31T23:59:59Z"},
        {at(951825600), "2000-02-29T12:00:00Z"},
        {at(4107542400), "2100-03-01T00:00:00Z"},
        {at(2147483648), "2038-01-19T03:14:08Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = rfc3339_utc(c.time);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(text, c_library_text(c.time));
    }
}

TEST(ClockText, WritesTheClocksLatestTimeWithoutOverflow) {
    const auto latest = system_clock::time_point::max();
    const std::string text = rfc3339_utc(latest);
    EXPECT_EQ(text.size(), 20u);
    EXPECT_EQ(text, c_library_text(latest));
}

TEST(ClockText, ByteOrderFollowsTimeOrderAcrossBoundaries) {
    // Seconds around the ends of a minute, day, month, leap day and year.
    const std::vector<std::int64_t> starts = {1769850899 - 60, 946684799 - 3, 1709251199 - 3, 1769903999 - 3,
                                              1767225599 - 3};
    for (const auto start : starts) {
        std::string previous = rfc3339_utc(at(start));
        for (std::int64_t second = start + 1; second <= start + 70; ++second) {
            const std::string text = rfc3339_utc(at(second));
            EXPECT_LT(previous, text) << "at " << second;
            previous = text;
        }
    }
}

TEST(ClockText, IgnoresTheLocalTimeZone) {
    for (const char* zone : {"Pacific/Kiritimati", "America/Adak", "UTC"}) {
        SCOPED_TRACE(zone);
        ScopedTimeZone time_zone(zone);
        if (std::string(zone) != "UTC") {
            ASSERT_NE(local_offset(at(1769850900)), 0) << "the time zone did not take effect";
        }

        EXPECT_EQ(rfc3339_utc(at(1769850900, 999ms)), "2026-01-31T09:15:00Z");

        const auto before = std::chrono::floor<std::chrono::seconds>(system_clock::now());
        const std::string now = now_rfc3339();
        const auto after = std::chrono::floor<std::chrono::seconds>(system_clock::now());
        ASSERT_EQ(now.size(), 20u);
        EXPECT_EQ(now.back(), 'Z');
        EXPECT_TRUE(now == rfc3339_utc(before) || now == rfc3339_utc(after))
            << now << " is not between " << rfc3339_utc(before) << " and " << rfc3339_utc(after);
    }
}

TEST(ClockText, SuccessiveReadingsDoNotGoBackwards) {
    std::string previous = now_rfc3339();
    for (int i = 0; i < 1000; ++i) {
        const std::string next = now_rfc3339();
        // Equal texts are allowed because many readings fall within the same second.
        ASSERT_LE(previous, next);
        previous = next;
    }
}

struct BeforeEpochCase {
    system_clock::time_point time;
    const char* message;
};

TEST(ClockText, RefusesATimeBefore1970) {
    const std::vector<BeforeEpochCase> cases = {
        {at(0, -1ns), "System clock before UNIX epoch: 0.000000001 s before 1970-01-01T00:00:00Z"},
        {at(-2, 500ms), "System clock before UNIX epoch: 1.500000000 s before 1970-01-01T00:00:00Z"},
        {at(-86400), "System clock before UNIX epoch: 86400.000000000 s before 1970-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            static_cast<void>(rfc3339_utc(c.time));
            ADD_FAILURE() << "no error raised";
        } catch (const FatalError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

TEST(ClockText, RefusesTheClocksEarliestTimeWithoutOverflow) {
    try {
        static_cast<void>(rfc3339_utc(system_clock::time_point::min()));
        ADD_FAILURE() << "no error raised";
    } catch (const FatalError& error) {
        const std::string message = error.what();
        EXPECT_EQ(message.rfind("System clock before UNIX epoch: ", 0), 0u) << message;
        EXPECT_NE(message.find(" s before 1970-01-01T00:00:00Z"), std::string::npos) << message;
        EXPECT_EQ(message.substr(0, message.find("1970-")).find('-'), std::string::npos)
            << "a negative distance in " << message;
        if constexpr (std::is_same_v<system_clock::duration, std::chrono::nanoseconds>) {
            EXPECT_EQ(message, "System clock before UNIX epoch: 9223372036.854775808 s before 1970-01-01T00:00:00Z");
        }
    }
}

// The command line shows a stored time as text by the same bound as the clock's.
TEST(ClockText, HasATextFrom1970ToTheLastSecondOfTheYear9999) {
    constexpr std::int64_t LAST_SECOND_OF_9999 = 253402300799;  // 9999-12-31T23:59:59Z
    // Plain seconds are passed instead of at(), since a nanosecond clock ends in 2262 and cannot
    // represent the year 9999. Both sides of each bound are tried, and the extremes of the type.
    for (const auto& [seconds, has_text] :
         {std::pair{std::numeric_limits<std::int64_t>::min(), false}, std::pair{std::int64_t{-1}, false},
          std::pair{std::int64_t{0}, true}, std::pair{LAST_SECOND_OF_9999, true},
          std::pair{LAST_SECOND_OF_9999 + 1, false}, std::pair{std::numeric_limits<std::int64_t>::max(), false}}) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(has_time_text(seconds), has_text);
    }
}

// A stored second gets its text wherever it has one, past the year 2262 too, where the clock's
// own nanoseconds end; one without a text is its number. Never raises.
TEST(ClockText, StoredTimesHaveTheirTextThroughTheYear9999) {
    constexpr std::int64_t LAST_NANOSECOND_SECOND = 9223372036;  // 2262-04-11T23:47:16Z
    for (const auto& [seconds, text] : {
             std::pair<std::int64_t, std::string>{0, "1970-01-01T00:00:00Z"},
             {LAST_NANOSECOND_SECOND, "2262-04-11T23:47:16Z"},
             {LAST_NANOSECOND_SECOND + 1, "2262-04-11T23:47:17Z"},
             {253402300799, "9999-12-31T23:59:59Z"},
             {253402300800, "253402300800"},
             {-1, "-1"},
             {std::numeric_limits<std::int64_t>::max(), std::to_string(std::numeric_limits<std::int64_t>::max())},
         }) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(stored_time_text(seconds), text);
    }
}

}  // namespace
}  // namespace qor
