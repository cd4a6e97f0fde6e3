/*
 * Makes text fit to print by walking it one UTF-8 sequence at a time. Broken bytes, control
 * characters and code points that could break or reorder a line become visible escapes; the rest
 * is copied unchanged.
 */
#include "base/printable_text.h"

#include <cstdint>

#include "base/utf8.h"

namespace qor {

namespace {

constexpr char LOWER_HEX[] = "0123456789abcdef";
constexpr char UPPER_HEX[] = "0123456789ABCDEF";

void append_byte_escape(std::string& out, unsigned char byte) {
    out += "\\x";
    out += LOWER_HEX[byte >> 4];
    out += LOWER_HEX[byte & 0x0f];
}

void append_code_point_escape(std::string& out, std::uint32_t code_point) {
    out += "\\u{";
    bool leading = true;
    for (int shift = 20; shift >= 0; shift -= 4) {
        const std::uint32_t digit = (code_point >> shift) & 0x0f;
        if (leading && digit == 0 && shift > 0) continue;
        leading = false;
        out += UPPER_HEX[digit];
    }
    out += '}';
}

void append_c0_or_del(std::string& out, unsigned char byte) {
    switch (byte) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: append_byte_escape(out, byte);
    }
}

// The code point of a valid UTF-8 sequence of two to four bytes.
std::uint32_t decode(std::string_view sequence) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(sequence.data());
    // The mask strips the length bits of the lead byte. For e2 80 ae it is 0x0f, leaving 2; six
    // bits from each following byte then give 0x80 and 0x202e.
    std::uint32_t code_point = bytes[0] & (0xff >> (sequence.size() + 1));
    for (std::size_t k = 1; k < sequence.size(); ++k) code_point = (code_point << 6) | (bytes[k] & 0x3f);
    return code_point;
}

// C1 controls, bidirectional embeddings, overrides and isolates, and the line and paragraph
// separators.
bool steers_the_terminal(std::uint32_t code_point) noexcept {
    return (code_point >= 0x80 && code_point <= 0x9f) || (code_point >= 0x202a && code_point <= 0x202e) ||
           (code_point >= 0x2066 && code_point <= 0x2069) || code_point == 0x2028 || code_point == 0x2029;
}

}  // namespace

std::string printable_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto lead = static_cast<unsigned char>(text.front());
        const std::size_t length = utf8_sequence_length(text, false);
        // Only one byte is dropped, so the loop advances and a valid sequence right after a broken
        // byte is still recognised.
        if (length == 0) {
            append_byte_escape(out, lead);
            text.remove_prefix(1);
            continue;
        }
        if (length == 1) {
            if (lead < 0x20 || lead == 0x7f) append_c0_or_del(out, lead);
            else out += static_cast<char>(lead);
        } else if (const std::uint32_t code_point = decode(text.substr(0, length)); steers_the_terminal(code_point)) {
            append_code_point_escape(out, code_point);
        } else {
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return out;
}

}  // namespace qor
