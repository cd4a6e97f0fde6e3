/*
 * Writes a stored value as an SQL literal by switching on its type; text that is not UTF-8 goes
 * through blob_literal, so the result is always valid UTF-8.
 */
#include "output/stored_literal.h"

#include <charconv>

#include "base/utf8.h"

namespace qor::cli {

std::string blob_literal(std::string_view bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string literal = "x'";
    for (const char c : bytes) {
        // Where char is signed, a byte such as 0xff would be negative and index outside HEX.
        const auto byte = static_cast<unsigned char>(c);
        literal += HEX[byte >> 4];
        literal += HEX[byte & 0x0f];
    }
    return literal + "'";
}

std::string sql_literal(const SqliteValue& value) {
    switch (value.type) {
        case SqliteType::Null: return "NULL";
        case SqliteType::Integer: return std::to_string(value.integer);
        case SqliteType::Float: {
            char digits[64];
            // Gives the shortest digits that read back as the same double, well within 64
            // characters.
            const auto written = std::to_chars(digits, digits + sizeof digits, value.real);
            std::string text(digits, written.ptr);
            // 2 would read as an integer.
            if (text.find_first_of(".en") == std::string::npos) text += ".0";
            return text;
        }
        case SqliteType::Text: {
            if (!is_valid_utf8(value.bytes)) return "CAST(" + blob_literal(value.bytes) + " AS TEXT)";
            std::string literal = "'";
            for (const char c : value.bytes) {
                if (c == '\'') literal += '\'';
                literal += c;
            }
            return literal + "'";
        }
        case SqliteType::Blob: return blob_literal(value.bytes);
    }
    return {};
}

}  // namespace qor::cli
