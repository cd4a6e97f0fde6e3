#include "output/listing_text.h"

#include <charconv>
#include <cstring>

#include "base/time_text.h"
#include "base/utf8.h"
#include "output/text_table.h"

namespace qor::cli {
namespace {

constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";
constexpr char LOWER_HEX[] = "0123456789abcdef";

// value, at most 9999, in width digits with leading zeros at to.
void put_digits(char* to, std::int64_t value, int width) noexcept {
    for (int i = width - 1; i >= 0; --i, value /= 10) to[i] = static_cast<char>('0' + value % 10);
}

// Whether byte must be escaped in a JSON string.
constexpr bool needs_json_escape(unsigned char byte) noexcept { return byte < 0x20 || byte == '"' || byte == '\\'; }

constexpr bool is_printable_ascii_byte(unsigned char byte) noexcept { return byte >= 0x20 && byte <= 0x7e; }

// Eight bytes looked at together: the usual tests for a byte below, above or equal to a value
// in a word (exact as a yes or no, for below-values up to 128 and above-values up to 127).
constexpr std::uint64_t EVERY_BYTE = 0x0101010101010101ULL;
constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
constexpr std::uint64_t any_below(std::uint64_t word, std::uint8_t n) noexcept {
    return (word - EVERY_BYTE * n) & ~word & HIGH_BITS;
}
constexpr std::uint64_t any_above(std::uint64_t word, std::uint8_t n) noexcept {
    return ((word + EVERY_BYTE * (127 - n)) | word) & HIGH_BITS;
}
constexpr std::uint64_t any_equal(std::uint64_t word, std::uint8_t byte) noexcept {
    return any_below(word ^ (EVERY_BYTE * byte), 1);
}

// Whether some byte of text passes byte_test; word_test gives the same answer for eight bytes.
template <class WordTest, class ByteTest>
bool any_byte(std::string_view text, WordTest word_test, ByteTest byte_test) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + i, 8);
        if (word_test(word) != 0) return true;
    }
    for (; i < text.size(); ++i)
        if (byte_test(static_cast<unsigned char>(text[i]))) return true;
    return false;
}

bool any_json_escape(std::string_view text) noexcept {
    return any_byte(
        text, [](std::uint64_t w) { return any_below(w, 0x20) | any_equal(w, '"') | any_equal(w, '\\'); },
        needs_json_escape);
}

}  // namespace

bool is_printable_ascii(std::string_view text) noexcept {
    return !any_byte(
        text, [](std::uint64_t w) { return any_below(w, 0x20) | any_above(w, 0x7e); },
        [](unsigned char byte) { return !is_printable_ascii_byte(byte); });
}

bool is_utf8_text(std::string_view text) noexcept {
    const bool beyond_ascii = any_byte(
        text, [](std::uint64_t w) { return w & HIGH_BITS; }, [](unsigned char byte) { return byte >= 0x80; });
    return !beyond_ascii || is_valid_utf8(text);
}

std::size_t append_one_line(std::string& out, std::string_view text, std::size_t max_chars) {
    // When the first max_chars bytes are printable ASCII, they are the first max_chars
    // characters of printable(text), and any byte after them adds at least one more: the text
    // is whole when it has no more bytes, and cut after max_chars - 1 of them otherwise.
    const std::string_view head = text.substr(0, max_chars);
    if (max_chars > 0 && is_printable_ascii(head)) {
        if (text.size() <= max_chars) {
            out += text;
            return text.size();
        }
        out += head.substr(0, max_chars - 1);
        out += ELLIPSIS;
        return max_chars;
    }
    const std::string shown = one_line(text, max_chars);
    out += shown;
    return char_count(shown);
}

void append_stored_time(std::string& out, std::int64_t seconds_since_epoch) {
    StoredTimeAppender().append(out, seconds_since_epoch);
}

void StoredTimeAppender::append(std::string& out, std::int64_t seconds_since_epoch) {
    if (!has_time_text(seconds_since_epoch)) {
        append_integer(out, seconds_since_epoch);
        return;
    }
    const std::int64_t days = seconds_since_epoch / 86400;
    if (days != day_) {
        // Days to a civil date in the proleptic Gregorian calendar, in eras of 400 years from
        // 0000-03-01 (so that the leap day ends its year); every value here is at least 0.
        const std::int64_t shifted = days + 719468;
        const std::int64_t era = shifted / 146097;
        const std::int64_t day_of_era = shifted - era * 146097;
        const std::int64_t year_of_era =
            (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
        const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
        const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;
        const std::int64_t day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
        const std::int64_t month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
        const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
        put_digits(date_, year, 4);
        date_[4] = '-';
        put_digits(date_ + 5, month, 2);
        date_[7] = '-';
        put_digits(date_ + 8, day, 2);
        date_[10] = 'T';
        day_ = days;
    }
    const std::int64_t in_day = seconds_since_epoch % 86400;
    char text[20];
    std::memcpy(text, date_, sizeof date_);
    put_digits(text + 11, in_day / 3600, 2);
    text[13] = ':';
    put_digits(text + 14, in_day / 60 % 60, 2);
    text[16] = ':';
    put_digits(text + 17, in_day % 60, 2);
    text[19] = 'Z';
    out.append(text, sizeof text);
}

void append_integer(std::string& out, std::int64_t value) {
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, written.ptr);
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    // Most texts need no escape: one look at their bytes, eight at a time, and one copy.
    if (!any_json_escape(text)) {
        out += text;
        out += '"';
        return;
    }
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (!needs_json_escape(byte)) continue;
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (byte) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += LOWER_HEX[byte >> 4];
                out += LOWER_HEX[byte & 0x0f];
        }
    }
    out.append(text.substr(run));
    out += '"';
}

}  // namespace qor::cli
