/*
 * Scans a number in one pass from the left, without copying or converting: the parts are views
 * into the caller's text, which must outlive them.
 */
#include "json/json_number.h"

#include "base/ascii.h"

namespace qor {

std::optional<JsonNumberParts> leading_json_number(std::string_view text) noexcept {
    JsonNumberParts parts;
    std::size_t i = 0;
    const auto digits_from = [&](std::size_t start) {
        std::size_t end = start;
        while (end < text.size() && is_ascii_digit(text[end])) ++end;
        return end;
    };
    if (i < text.size() && text[i] == '-') {
        parts.negative = true;
        ++i;
    }
    // A leading zero stands alone: "01" is the number 0 followed by a 1.
    std::size_t end = i < text.size() && text[i] == '0' ? i + 1 : digits_from(i);
    // No digit here, as in "", "-" or ".5", means no number.
    if (end == i) return std::nullopt;
    parts.integer = text.substr(i, end - i);
    i = end;
    if (i < text.size() && text[i] == '.') {
        end = digits_from(i + 1);
        // Refusing "1." outright keeps an empty fraction meaning that there was no point.
        if (end == i + 1) return std::nullopt;
        parts.fraction = text.substr(i + 1, end - i - 1);
        i = end;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t start = i + 1;
        if (start < text.size() && (text[start] == '+' || text[start] == '-')) ++start;
        end = digits_from(start);
        if (end == start) return std::nullopt;
        // Cut from i + 1 rather than start, so the sign stays: "1e-5" gives "-5".
        parts.exponent = text.substr(i + 1, end - i - 1);
        i = end;
    }
    parts.length = i;
    return parts;
}

std::optional<JsonNumberParts> whole_json_number(std::string_view text) noexcept {
    std::optional<JsonNumberParts> parts = leading_json_number(text);
    // "01" scans as "0" with length 1 of 2, so it is refused here.
    if (!parts || parts->length != text.size()) return std::nullopt;
    return parts;
}

}  // namespace qor
