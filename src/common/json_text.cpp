#include "common/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "base/utf8.h"

namespace qor {
namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Whether the arrays and objects of text nest no deeper than MAX_JSON_NESTING. Brackets
// inside strings do not count; for text that is not JSON the answer does not matter.
bool nesting_within_limit(std::string_view text) noexcept {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_JSON_NESTING) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

void append_string(std::string& out, std::string_view text) {
    static constexpr char HEX_DIGITS[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out += HEX_DIGITS[(c >> 4) & 0x0F];
                    out += HEX_DIGITS[c & 0x0F];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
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

std::string indentation(std::size_t depth) { return std::string(2 * depth, ' '); }

// Appends value, whose opening line is indented depth levels, to out.
std::error_code append_value(std::string& out, const Json& value, std::size_t depth) {
    switch (value.type()) {
        case Json::value_t::null: out += "null"; return {};
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return {};
        case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return {};
        case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return {};
        case Json::value_t::number_float: {
            const double number = value.get<double>();
            if (!std::isfinite(number)) return std::make_error_code(std::errc::invalid_argument);
            out += format_double(number);
            return {};
        }
        case Json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            if (!is_valid_utf8(text)) return std::make_error_code(std::errc::illegal_byte_sequence);
            append_string(out, text);
            return {};
        }
        case Json::value_t::array:
        case Json::value_t::object: break;
        case Json::value_t::binary:
        case Json::value_t::discarded: return std::make_error_code(std::errc::invalid_argument);
    }

    const bool is_object = value.is_object();
    if (value.empty()) {
        out += is_object ? "{}" : "[]";
        return {};
    }
    if (depth >= MAX_JSON_NESTING) return std::make_error_code(std::errc::invalid_argument);
    out += is_object ? '{' : '[';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
        out += first ? "\n" : ",\n";
        first = false;
        out += indentation(depth + 1);
        if (is_object) {
            if (!is_valid_utf8(it.key())) return std::make_error_code(std::errc::illegal_byte_sequence);
            append_string(out, it.key());
            out += ": ";
        }
        if (const std::error_code error = append_value(out, it.value(), depth + 1)) return error;
    }
    out += '\n';
    out += indentation(depth);
    out += is_object ? '}' : ']';
    return {};
}

}  // namespace

std::optional<Json> parse_json_text(std::string_view text) {
    // The parser would skip a byte-order mark and take a NUL byte for the end of the text,
    // ignoring what follows it; neither belongs in a JSON text.
    if (text.starts_with(BYTE_ORDER_MARK)) return std::nullopt;
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    if (!is_valid_utf8(text) || !nesting_within_limit(text)) return std::nullopt;
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false,
                             /*ignore_comments=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

Result<std::string, std::error_code> render_json_text(const Json& value) {
    std::string out;
    if (const std::error_code error = append_value(out, value, 0)) return Failure{error};
    return out;
}

}  // namespace qor
