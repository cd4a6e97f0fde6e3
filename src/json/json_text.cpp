// The writer of json_text.h. The written form: two spaces of indentation per level; a
// non-empty object or array opens at the end of its line and has each member or element on a
// line of its own, separated by commas, with the closing bracket on a line at the opening
// line's indentation; "key": value with one space after the colon; {} and [] for empty ones;
// no line break at the end. Strings escape only the quotation mark, the backslash and
// characters below U+0020 (\b \t \n \f \r, else \u00xx in lower case); everything else is
// written as its UTF-8 bytes, but an unpaired surrogate, which UTF-8 cannot carry, as its
// escape \udxxx in lower case. Numbers written without fraction or exponent are plain decimal
// integers and keep their text; other numbers use the shortest digits that read back as the
// same double, and keep a fraction or an exponent so that they stay non-integers, unless those
// digits would change the number's decimal value (beyond the range or the precision of a
// double): then the number keeps its text. A Verbatim value is written as its text.
#include "json/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "base/utf8.h"
#include "json/json_number.h"

namespace qor {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";


// Appends text as a JSON string with minimal escapes. text is generalized UTF-8
// (json_value.h): a surrogate's three-byte form is written as its \u escape, since UTF-8
// cannot carry it. False, with out partly written, when text is not generalized UTF-8: bytes
// that are no UTF-8 form of a code point, or a high surrogate form directly followed by a low
// one, which could only stand for one supplementary character.
bool append_string(std::string& out, std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    out += '"';
    bool after_high_surrogate = false;
    for (std::size_t i = 0; i < size;) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            after_high_surrogate = false;
            switch (lead) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\f': out += "\\f"; break;
                case '\r': out += "\\r"; break;
                default:
                    if (lead < 0x20) {
                        out += "\\u00";
                        out += HEX_DIGITS[lead >> 4];
                        out += HEX_DIGITS[lead & 0x0F];
                    } else {
                        out += static_cast<char>(lead);
                    }
            }
            ++i;
            continue;
        }
        const std::optional<Utf8CodePoint> decoded = decode_utf8_sequence(text.substr(i), /*allow_surrogates=*/true);
        if (!decoded) return false;
        const std::size_t length = decoded->length;
        if (const std::uint32_t unit = decoded->code_point; unit >= 0xD800 && unit <= 0xDFFF) {
            const bool is_low = unit >= 0xDC00;
            if (is_low && after_high_surrogate) return false;
            after_high_surrogate = !is_low;
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += HEX_DIGITS[(unit >> shift) & 0x0F];
        } else {
            after_high_surrogate = false;
            out.append(text.substr(i, length));
        }
        i += length;
    }
    out += '"';
    return true;
}

// The shortest digits that read back as value, laid out in plain decimal for moderate
// magnitudes and with an exponent otherwise; always with a fraction or an exponent, since the
// value was read as a non-integer and must read back as one.
std::string format_double(double value) {
    // std::to_chars gives the shortest round-trip digits as "d.ddde+XX".
    char buffer[64];
    const auto converted = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view scientific(buffer, static_cast<std::size_t>(converted.ptr - buffer));
    const std::size_t e = scientific.find('e');
    std::string_view mantissa = scientific.substr(0, e);
    std::string result;
    if (!mantissa.empty() && mantissa.front() == '-') {
        result += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (const char c : mantissa)
        if (c != '.') digits += c;
    const int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());

    // The value is 0.digits times 10^point.
    const int length = static_cast<int>(digits.size());
    const int point = exponent + 1;
    if (point >= length && point <= 16) {
        result += digits;
        result.append(static_cast<std::size_t>(point - length), '0');
        result += ".0";
    } else if (point > 0 && point <= 16) {
        result += digits.substr(0, static_cast<std::size_t>(point));
        result += '.';
        result += digits.substr(static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        result += "0.";
        result.append(static_cast<std::size_t>(-point), '0');
        result += digits;
    } else {
        result += digits.front();
        if (length > 1) {
            result += '.';
            result += digits.substr(1);
        }
        result += 'e';
        result += std::to_string(exponent);
    }
    return result;
}


// The exact decimal value of a number: its sign, its significant digits without leading or
// trailing zeros (none for zero), and the power of ten of the last of them. Exponents
// saturate far beyond any double, where no two values are compared anyway.
struct DecimalValue {
    bool negative = false;
    std::string digits;
    std::int64_t exponent = 0;

    friend bool operator==(const DecimalValue&, const DecimalValue&) = default;
};

DecimalValue decimal_value(const JsonNumberParts& parts) {
    constexpr std::int64_t SATURATED = std::int64_t{1} << 60;
    DecimalValue value;
    value.negative = parts.negative;
    value.digits.append(parts.integer).append(parts.fraction);
    std::int64_t exponent = 0;
    std::string_view exponent_digits = parts.exponent;
    const bool exponent_negative = exponent_digits.starts_with('-');
    if (exponent_digits.starts_with('-') || exponent_digits.starts_with('+')) exponent_digits.remove_prefix(1);
    for (const char c : exponent_digits) {
        exponent = std::min(exponent * 10 + (c - '0'), SATURATED);
    }
    if (exponent_negative) exponent = -exponent;
    exponent -= static_cast<std::int64_t>(parts.fraction.size());
    const std::size_t first = value.digits.find_first_not_of('0');
    if (first == std::string::npos) {
        value.digits.clear();
        value.exponent = 0;
        return value;
    }
    value.digits.erase(0, first);
    const std::size_t last = value.digits.find_last_not_of('0');
    exponent += static_cast<std::int64_t>(value.digits.size() - 1 - last);
    value.digits.erase(last + 1);
    value.exponent = exponent;
    return value;
}

// How a number is written: an integer as it was written (plain decimal by the grammar, of
// any size); another number in the shortest form of its double, as long as that form has the
// same decimal value, and otherwise as it was written, so that nothing is rounded away.
std::optional<std::string> written_number(std::string_view text) {
    const std::optional<JsonNumberParts> parts = whole_json_number(text);
    if (!parts) return std::nullopt;
    if (parts->fraction.empty() && parts->exponent.empty()) return std::string(text);
    double value = 0;
    const auto converted = std::from_chars(text.data(), text.data() + text.size(), value);
    if (converted.ec != std::errc() || converted.ptr != text.data() + text.size() || !std::isfinite(value))
        return std::string(text);
    std::string shortest = format_double(value);
    const std::optional<JsonNumberParts> shortest_parts = whole_json_number(shortest);
    if (!shortest_parts || decimal_value(*shortest_parts) != decimal_value(*parts)) return std::string(text);
    return shortest;
}

std::string indentation(std::size_t depth) { return std::string(2 * depth, ' '); }

// Appends value, whose opening line is indented depth levels, to out.
Result<void, std::error_code> append_value(std::string& out, const JsonValue& value, std::size_t depth) {
    switch (value.kind()) {
        case JsonValue::Kind::Null: out += "null"; return {};
        case JsonValue::Kind::Boolean: out += value.boolean_value() ? "true" : "false"; return {};
        case JsonValue::Kind::Number: {
            const std::optional<std::string> number = written_number(value.text());
            if (!number) return std::make_error_code(std::errc::invalid_argument);
            out += *number;
            return {};
        }
        case JsonValue::Kind::String:
            if (!append_string(out, value.text())) return std::make_error_code(std::errc::illegal_byte_sequence);
            return {};
        case JsonValue::Kind::Verbatim: out += value.text(); return {};
        case JsonValue::Kind::Array:
        case JsonValue::Kind::Object: break;
    }

    const bool is_object = value.is_object();
    if (value.size() == 0) {
        out += is_object ? "{}" : "[]";
        return {};
    }
    if (depth >= MAX_JSON_NESTING) return std::make_error_code(std::errc::invalid_argument);
    out += is_object ? '{' : '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
        out += i == 0 ? "\n" : ",\n";
        out += indentation(depth + 1);
        if (is_object) {
            if (!append_string(out, value.keys()[i])) return std::make_error_code(std::errc::illegal_byte_sequence);
            out += ": ";
        }
        if (auto appended = append_value(out, value.values()[i], depth + 1); !appended) return appended;
    }
    out += '\n';
    out += indentation(depth);
    out += is_object ? '}' : ']';
    return {};
}

}  // namespace

Result<std::string, std::error_code> render_json_text(const JsonValue& value) {
    std::string out;
    if (auto appended = append_value(out, value, 0); !appended) return failure_of(std::move(appended));
    return out;
}

}  // namespace qor
