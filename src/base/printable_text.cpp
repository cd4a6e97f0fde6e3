#include "base/printable_text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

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

struct CodePointRange {
    std::uint32_t first;
    std::uint32_t last;
};

// The code points printed as escapes, in order: the C1 controls, the line and paragraph
// separators, and every code point that Unicode marks Default_Ignorable_Code_Point or gives the
// general category Cf (format), as of Unicode 15.1. A terminal either obeys them (the
// bidirectional controls reorder the line) or shows nothing or next to nothing for them, so
// two ids that differ only in them would look alike.
constexpr CodePointRange ESCAPED_CODE_POINTS[] = {
    {0x0080, 0x009F},    // C1 controls
    {0x00AD, 0x00AD},    // soft hyphen
    {0x034F, 0x034F},    // combining grapheme joiner
    {0x0600, 0x0605},    // Arabic number signs (Cf)
    {0x061C, 0x061C},    // Arabic letter mark
    {0x06DD, 0x06DD},    // Arabic end of ayah (Cf)
    {0x070F, 0x070F},    // Syriac abbreviation mark (Cf)
    {0x0890, 0x0891},    // Arabic pound and piastre marks above (Cf)
    {0x08E2, 0x08E2},    // Arabic disputed end of ayah (Cf)
    {0x115F, 0x1160},    // Hangul choseong and jungseong fillers
    {0x17B4, 0x17B5},    // Khmer inherent vowels
    {0x180B, 0x180F},    // Mongolian variation selectors and vowel separator
    {0x200B, 0x200F},    // zero width space, joiners, left-to-right and right-to-left marks
    {0x2028, 0x202E},    // line and paragraph separators, bidirectional embeddings and overrides
    {0x2060, 0x206F},    // word joiner, invisible operators, isolates, deprecated format controls
    {0x3164, 0x3164},    // Hangul filler
    {0xFE00, 0xFE0F},    // variation selectors
    {0xFEFF, 0xFEFF},    // zero width no-break space (byte order mark)
    {0xFFA0, 0xFFA0},    // halfwidth Hangul filler
    {0xFFF0, 0xFFFB},    // unassigned specials and the interlinear annotation controls
    {0x110BD, 0x110BD},  // Kaithi number sign (Cf)
    {0x110CD, 0x110CD},  // Kaithi number sign above (Cf)
    {0x13430, 0x1343F},  // Egyptian hieroglyph format controls (Cf)
    {0x1BCA0, 0x1BCA3},  // shorthand format controls
    {0x1D173, 0x1D17A},  // musical symbol format controls
    {0xE0000, 0xE0FFF},  // tags, variation selectors supplement and the ignorables around them
};

constexpr bool ranges_are_ordered() {
    for (std::size_t i = 0; i < std::size(ESCAPED_CODE_POINTS); ++i) {
        if (ESCAPED_CODE_POINTS[i].first > ESCAPED_CODE_POINTS[i].last) return false;
        if (i > 0 && ESCAPED_CODE_POINTS[i - 1].last >= ESCAPED_CODE_POINTS[i].first) return false;
    }
    return true;
}
static_assert(ranges_are_ordered(), "the search below needs ranges that ascend and do not overlap");

bool is_escaped(std::uint32_t code_point) noexcept {
    // The first range that ends at or after code_point is the only one that can hold it.
    const auto* range = std::lower_bound(std::begin(ESCAPED_CODE_POINTS), std::end(ESCAPED_CODE_POINTS), code_point,
                                         [](const CodePointRange& r, std::uint32_t cp) { return r.last < cp; });
    return range != std::end(ESCAPED_CODE_POINTS) && range->first <= code_point;
}

}  // namespace

std::string printable_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto lead = static_cast<unsigned char>(text.front());
        const std::size_t length = utf8_sequence_length(text, false);
        if (length == 0) {
            append_byte_escape(out, lead);
            text.remove_prefix(1);
            continue;
        }
        if (length == 1) {
            if (lead < 0x20 || lead == 0x7f) append_c0_or_del(out, lead);
            else out += static_cast<char>(lead);
        } else if (const std::uint32_t code_point = decode(text.substr(0, length)); is_escaped(code_point)) {
            append_code_point_escape(out, code_point);
        } else {
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return out;
}

}  // namespace qor
