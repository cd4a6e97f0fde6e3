// The time text: RFC 3339 in UTC with whole seconds.
#include "base/time_text.h"

#include <cstdint>
#include <string>

#include <qor/fatal_error.h>

namespace qor {
namespace {

using std::chrono::system_clock;

void append_digits(std::string& out, unsigned value, int width) {
    char digits[10];
    for (int i = width - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(digits, static_cast<std::size_t>(width));
}

// How far time lies before 1970, as seconds with nine decimals. Works on the magnitude in
// whole seconds and a sub-second rest, so that even the clock's earliest time is described
// without overflow.
std::string distance_before_epoch(system_clock::duration since_epoch) {
    // ceil rounds a negative duration towards zero, so the rest lies in [0, 1 s).
    const auto whole = std::chrono::ceil<std::chrono::seconds>(since_epoch);
    const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(whole - since_epoch);
    // Negated in unsigned arithmetic, which cannot overflow.
    const std::uint64_t seconds = std::uint64_t{0} - static_cast<std::uint64_t>(whole.count());
    std::string text = std::to_string(seconds) + ".";
    append_digits(text, static_cast<unsigned>(rest.count()), 9);
    return text + " s before 1970-01-01T00:00:00Z";
}

// The text of a whole second that has one (has_time_text). Works on seconds throughout: the
// clock's own nanoseconds reach only to the year 2262.
std::string text_of_second(std::chrono::sys_seconds seconds) {
    const auto day = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss clock_time{seconds - day};

    std::string text;
    text.reserve(20);
    append_digits(text, static_cast<unsigned>(static_cast<int>(date.year())), 4);
    text += '-';
    append_digits(text, static_cast<unsigned>(date.month()), 2);
    text += '-';
    append_digits(text, static_cast<unsigned>(date.day()), 2);
    text += 'T';
    append_digits(text, static_cast<unsigned>(clock_time.hours().count()), 2);
    text += ':';
    append_digits(text, static_cast<unsigned>(clock_time.minutes().count()), 2);
    text += ':';
    append_digits(text, static_cast<unsigned>(clock_time.seconds().count()), 2);
    text += 'Z';
    return text;
}

}  // namespace

std::string stored_time_text(std::int64_t seconds_since_epoch) {
    if (!has_time_text(seconds_since_epoch)) return std::to_string(seconds_since_epoch);
    return text_of_second(std::chrono::sys_seconds(std::chrono::seconds(seconds_since_epoch)));
}

std::string rfc3339_utc(system_clock::time_point time) {
    const auto since_epoch = time.time_since_epoch();
    if (since_epoch < system_clock::duration::zero())
        throw FatalError("System clock before UNIX epoch", distance_before_epoch(since_epoch));

    // floor drops the fraction of the second; for a time after 1970 that is truncation.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    // The text has room for four-digit years only; a fifth digit would also break the byte
    // order that the reminder comparison relies on, so such a time is refused.
    if (!has_time_text(seconds.time_since_epoch().count()))
        throw FatalError("System clock beyond year 9999",
                         std::to_string(seconds.time_since_epoch().count()) +
                             " s after 1970-01-01T00:00:00Z; the time text holds four-digit years only");
    return text_of_second(seconds);
}

}  // namespace qor
