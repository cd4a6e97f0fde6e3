// The short roads of the long listings print exactly what the general ones print: texts cut
// for a fixed column, stored times, JSON strings and spool list's JSON elements, tried on
// texts at the edges of each short road (a column's width, the end of an eight-byte word,
// every byte value) through both.
#include "output/listing_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/printable_text.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "output/fixed_columns.h"
#include "output/json_output.h"
#include "output/json_stream.h"
#include "output/spool_output.h"
#include "output/text_table.h"

namespace qor::cli {
namespace {

std::string times(std::size_t count, char c) { return std::string(count, c); }

// first followed by second, appended in steps: g++ 12 at -O3 warns falsely (-Wrestrict) of
// "literal" + std::string.
std::string joined(std::string_view first, std::string_view second) {
    std::string text(first);
    text += second;
    return text;
}

// Texts beside a width of 60 and of 20, and the bytes that leave the printable ASCII road.
std::vector<std::string> tricky_texts() {
    std::vector<std::string> texts = {
        "",
        "a",
        " leading and trailing blanks  ",
        "tab\there",
        std::string("nul\0inside", 10),
        "\x7f",
        "\x1b[31mred",
        "caf\xC3\xA9",
        "\xE2\x80\xAE" "reversed",
        "\xF0\x9F\xA6\x89 owl",
        "\xC2\x9B" "2J",
        "\xFF\xFE",
        "a\xE2\x82",
    };
    for (const std::size_t width : {20u, 60u}) {
        for (const std::size_t size : {width - 1, width, width + 1, 2 * width}) texts.push_back(times(size, 'x'));
        // A byte off the road just before, at and just after the width, and after the cut.
        for (const std::size_t at : {width - 2, width - 1, width, width + 1, width + 5}) {
            for (const std::string& odd : {std::string("\t"), std::string("\xC3\xA9"), std::string("\xFF"),
                                           std::string("\xE2\x80\x8B")}) {
                std::string text = times(width + 8, 'y');
                text.replace(at, 1, odd);
                texts.push_back(text);
            }
        }
        texts.push_back(times(width - 1, 'z') + "\xC3\xA9");
        texts.push_back(times(width, 'z') + "\xC3\xA9");
        texts.push_back(times(width - 1, 'z') + "  ");
    }
    return texts;
}

TEST(ListingText, OneLineAppendedIsOneLine) {
    for (const std::string& text : tricky_texts()) {
        for (const std::size_t width : {0u, 1u, 2u, 8u, 9u, 20u, 60u}) {
            const std::string expected = one_line(text, width);
            std::string out = "before|";
            const std::size_t chars = append_one_line(out, text, width);
            EXPECT_EQ(out, joined("before|", expected)) << printable_text(text) << " in " << width;
            EXPECT_EQ(chars, char_count(expected)) << printable_text(text) << " in " << width;
        }
    }
}

// Each byte value at each place of texts as long as one, two and a bit of eight-byte words:
// the word-wide tests answer as a look at each byte does.
TEST(ListingText, WordTestsAgreeWithEachByte) {
    for (const std::size_t size : {1u, 7u, 8u, 9u, 16u, 17u}) {
        for (std::size_t at = 0; at < size; ++at) {
            for (int value = 0; value < 256; ++value) {
                std::string text(size, 'a');
                text[at] = static_cast<char>(value);
                const bool printable = value >= 0x20 && value <= 0x7e;
                ASSERT_EQ(is_printable_ascii(text), printable) << value << " at " << at << " of " << size;
                ASSERT_EQ(is_utf8_text(text), is_valid_utf8(text)) << value << " at " << at << " of " << size;
                if (!is_valid_utf8(text)) continue;
                std::string out = "|";
                append_json_string(out, text);
                ASSERT_EQ(out, joined("|", Json(text).dump())) << value << " at " << at << " of " << size;
            }
        }
    }
}

TEST(ListingText, JsonStringsAsTheWriterEscapesThem) {
    for (const std::string& text :
         {std::string("say \"hi\" \\ bye"), std::string("\b\f\n\r\t\x01\x1f\x7f"), std::string("\xE2\x80\xAE\xF0\x9F\xA6\x89"),
          std::string("/slash/"), times(100, '"')}) {
        std::string out;
        append_json_string(out, text);
        EXPECT_EQ(out, Json(text).dump()) << printable_text(text);
    }
}

// The time text by the standard library's calendar in whole seconds, or the number itself.
std::string calendar_text(std::int64_t second) {
    if (!has_time_text(second)) return std::to_string(second);
    const std::chrono::sys_seconds time{std::chrono::seconds(second)};
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss clock_time{time - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock_time.hours().count()), static_cast<int>(clock_time.minutes().count()),
                  static_cast<int>(clock_time.seconds().count()));
    return text;
}

TEST(ListingText, StoredTimesAsTheTimeText) {
    std::vector<std::int64_t> seconds = {
        std::numeric_limits<std::int64_t>::min(),
        -86400,
        -1,
        0,
        1,
        59,
        86399,
        86400,
        951782400,  // 2000-02-29
        951868800,  // 2000-03-01
        1767225600,
        4107542400,  // 2100-03-01, after a century without a leap day
        FIRST_SECOND_OF_YEAR_10000 - 1,
        FIRST_SECOND_OF_YEAR_10000,
        std::numeric_limits<std::int64_t>::max(),
    };
    // Every year to 9999, on a stride that falls on each month, day and time of day over the run.
    for (std::int64_t second = 0; second < FIRST_SECOND_OF_YEAR_10000; second += 86400 * 397 + 3607)
        seconds.push_back(second);
    // stored_time_text goes through system_clock, whose nanoseconds end in 2262; past that the
    // calendar of whole seconds is the reference.
    const std::int64_t clock_end = std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::time_point::max().time_since_epoch())
                                       .count();
    // Through one appender, which keeps the last day's date, and through a fresh one.
    seconds.insert(seconds.end(), {1767225599, 1767225600, 1767225601, 1767311999, 1767312000, 1767225600});
    StoredTimeAppender rows;
    for (const std::int64_t second : seconds) {
        std::string out = "|";
        append_stored_time(out, second);
        ASSERT_EQ(out, joined("|", calendar_text(second))) << second;
        std::string in_turn = "|";
        rows.append(in_turn, second);
        ASSERT_EQ(in_turn, out) << second;
        if (second <= clock_end) {
            ASSERT_EQ(out, joined("|", stored_time_text(second))) << second;
        }
    }
    std::string last = "|";
    append_stored_time(last, FIRST_SECOND_OF_YEAR_10000 - 1);
    EXPECT_EQ(last, "|9999-12-31T23:59:59Z");
}

TEST(ListingText, IntegersAsToString) {
    for (const std::int64_t value : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1}, std::int64_t{0},
                                     std::int64_t{42}, std::numeric_limits<std::int64_t>::max()}) {
        std::string out = "|";
        append_integer(out, value);
        EXPECT_EQ(out, joined("|", std::to_string(value)));
    }
}

// What FixedColumns printed before its short road: every cell made printable and cut, padded
// by its characters, the line's trailing blanks dropped.
std::string reference_line(const std::vector<FixedColumn>& columns, const std::vector<std::string_view>& cells) {
    std::string line;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const std::string shown = one_line(i < cells.size() ? cells[i] : std::string_view(), columns[i].width);
        const std::size_t chars = char_count(shown);
        const std::string padding(chars < columns[i].width ? columns[i].width - chars : 0, ' ');
        if (i > 0) line += "  ";
        line += columns[i].align == Align::Right ? joined(padding, shown) : joined(shown, padding);
    }
    line.erase(line.find_last_not_of(' ') + 1);
    line += '\n';
    return line;
}

TEST(ListingText, FixedColumnRowsAsBefore) {
    const std::vector<FixedColumn> columns = {{"ID", 9, Align::Right}, {"FROM", 20}, {"TTL", 8, Align::Right},
                                              {"BODY", 60}};
    std::ostringstream unused;
    const FixedColumns table(unused, columns);
    const std::vector<std::string> texts = tricky_texts();
    for (const std::string& text : texts) {
        for (const std::vector<std::string_view>& cells :
             {std::vector<std::string_view>{text, text, text, text}, std::vector<std::string_view>{"1", text, "0", ""},
              std::vector<std::string_view>{"", "", "", ""}, std::vector<std::string_view>{text}}) {
            std::string out = "before\n";
            table.append_row(out, cells);
            ASSERT_EQ(out, joined("before\n", reference_line(columns, cells))) << printable_text(text);
        }
    }
}

// spool list's JSON element written from the row is the element of listed_message_json.
TEST(ListingText, ListedMessagesAsTheirJson) {
    const auto integer = [](std::int64_t value) { return SpoolColumn(SqliteValue{SqliteType::Integer, value, 0, {}}); };
    const auto text = [](std::string bytes) { return SpoolColumn(SqliteValue{SqliteType::Text, 0, 0, std::move(bytes)}); };
    const SpoolColumn null = SqliteValue{};
    const SpoolColumn blob = SqliteValue{SqliteType::Blob, 0, 0, std::string("\x00\xff", 2)};
    const SpoolColumn real = SqliteValue{SqliteType::Float, 0, 1.5, {}};
    const SpoolMessage plain{integer(1), text("render-owl"), text("hello"), integer(1767225600), integer(0),
                             integer(0), integer(0)};
    std::vector<SpoolMessage> messages = {plain};
    for (const std::string& bytes : tricky_texts()) {
        SpoolMessage message = plain;
        message.body = text(bytes);
        message.from_id = text(bytes);
        messages.push_back(message);
    }
    SpoolMessage older = plain;
    older.delivered.reset();
    older.deferred.reset();
    SpoolMessage nulls = plain;
    nulls.id = null;
    nulls.body = null;
    SpoolMessage other_types = plain;
    other_types.ttl_seconds = text("5");
    other_types.body = blob;
    other_types.created_at = real;
    SpoolMessage numbers_as_text = plain;
    numbers_as_text.from_id = integer(-7);
    SpoolMessage extremes = plain;
    extremes.id = integer(std::numeric_limits<std::int64_t>::min());
    extremes.created_at = integer(std::numeric_limits<std::int64_t>::max());
    messages.insert(messages.end(), {older, nulls, other_types, numbers_as_text, extremes, SpoolMessage{}});
    // Element by element, and as the whole array each kind of stream writes.
    std::ostringstream whole_json;
    std::ostringstream laid_out;
    {
        JsonArrayStream json_array(whole_json);
        JsonArrayStream laid_out_array(laid_out);
        for (const SpoolMessage& message : messages) {
            std::string expected = "|";
            append_laid_out_element(expected, listed_message_json(message));
            std::string out = "|";
            append_listed_message(out, message);
            ASSERT_EQ(out, expected) << (message.body && message.body->type == SqliteType::Text
                                             ? printable_text(message.body->bytes)
                                             : std::string("a body of another type"));
            json_array.add(listed_message_json(message));
            laid_out_array.add_laid_out(out.substr(1));
        }
    }
    EXPECT_EQ(laid_out.str(), whole_json.str());
    Json all = Json::array();
    for (const SpoolMessage& message : messages) all.push_back(listed_message_json(message));
    std::ostringstream written;
    write_json(written, all);
    EXPECT_EQ(whole_json.str(), written.str());
}

}  // namespace
}  // namespace qor::cli
