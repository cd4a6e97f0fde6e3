/*
 * Recognises, decodes and writes UTF-8 one sequence at a time. The scan alone holds the rules for
 * well-formed bytes; the length function turns its answer into a length or 0, and the decoder and
 * the whole-text check build on that length, so a change to the scan reaches them all. Encoding
 * stands apart and does not check its input.
 */
#include "base/utf8.h"

namespace qor {

Utf8Prefix scan_utf8_sequence(std::string_view text, bool allow_surrogates) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    // Reads the first byte unchecked, so text must not be empty.
    const unsigned char lead = bytes[0];
    if (lead < 0x80) return {1, true};
    std::size_t length = 0;
    // The allowed range of the second byte narrows for the leads that could otherwise spell
    // an overlong form, a surrogate or a code point above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // Below E0 A0 80 (U+0800) a two-byte form exists; ED A0 80 would be U+D800, the first
        // surrogate.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED && !allow_surrogates) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // Continuation bytes, C0 and C1 (overlong only) and F5 upwards can't lead.
        return {1, false};
    }
    for (std::size_t k = 1; k < length; ++k) {
        const bool fits = k < text.size() &&
                          (k == 1 ? bytes[k] >= low && bytes[k] <= high : bytes[k] >= 0x80 && bytes[k] <= 0xBF);
        // k bytes fitted so far: E2 82 41 gives 2, as does E2 82 at the end of text.
        if (!fits) return {k, false};
    }
    return {length, true};
}

std::size_t utf8_sequence_length(std::string_view text, bool allow_surrogates) noexcept {
    if (text.empty()) return 0;
    const Utf8Prefix prefix = scan_utf8_sequence(text, allow_surrogates);
    return prefix.complete ? prefix.length : 0;
}

std::optional<Utf8CodePoint> decode_utf8_sequence(std::string_view text, bool allow_surrogates) noexcept {
    const std::size_t length = utf8_sequence_length(text, allow_surrogates);
    if (length == 0) return std::nullopt;
    // The bits of the lead byte that belong to the code point, by the sequence's length.
    static constexpr unsigned char LEAD_BITS[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::uint32_t code_point = bytes[0] & LEAD_BITS[length];
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    for (std::size_t k = 1; k < length; ++k) code_point = (code_point << 6) | (bytes[k] & 0x3Fu);
    return Utf8CodePoint{code_point, length};
}

bool is_valid_utf8(std::string_view text) noexcept {
    while (!text.empty()) {
        const std::size_t length = utf8_sequence_length(text, false);
        if (length == 0) return false;
        // length is at least 1 here, so the loop ends.
        text.remove_prefix(length);
    }
    return true;
}

void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        // U+1F600 becomes F0 9F 98 80.
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

}  // namespace qor
