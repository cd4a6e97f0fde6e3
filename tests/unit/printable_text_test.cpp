// Texts made safe to print, as error descriptions and the command line's tables show them:
// what a terminal would obey becomes an escape, everything else stays.
#include "base/printable_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

#include <qor/store_error.h>

#include "base/utf8.h"

namespace qor {
namespace {

struct Case {
    const char* what;
    // A std::string rather than a C string, since one row starts with a NUL and passes its length
    // of 7 explicitly.
    std::string text;
    std::string printed;
};

const Case CASES[] = {
    {"plain ASCII", "render-owl 42", "render-owl 42"},
    {"line breaks and a tab", "a\r\nb\tc", "a\\r\\nb\\tc"},
    {"other C0 controls and DEL", std::string("\x00\x1b[2J\x07\x7f", 7), "\\x00\\x1b[2J\\x07\\x7f"},
    {"C1 controls: NEL, CSI, APC",
     "\xC2\x85\xC2\x9B"
     "2J\xC2\x9F",
     "\\u{85}\\u{9B}2J\\u{9F}"},
    {"the first character after C1", "\xC2\xA0", "\xC2\xA0"},
    {"a lone 0x9b, CSI on an 8-bit terminal",
     "a\x9B"
     "2J",
     "a\\x9b2J"},
    {"bytes that cannot start UTF-8", "\x80\xBF\xC0\xC1\xF5\xFF", "\\x80\\xbf\\xc0\\xc1\\xf5\\xff"},
    {"a sequence cut short", "a\xE2\x82", "a\\xe2\\x82"},
    {"an overlong slash", "\xC0\xAF", "\\xc0\\xaf"},
    {"a surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"the embeddings and overrides", "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE",
     "\\u{202A}\\u{202B}\\u{202C}\\u{202D}\\u{202E}"},
    {"the isolates", "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
    {"the line and paragraph separators",
     "a\xE2\x80\xA8"
     "b\xE2\x80\xA9",
     "a\\u{2028}b\\u{2029}"},
    {"neighbours U+2027 and U+202F stay; U+2065 and U+206A, ignorable and format, do not",
     "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA", "\xE2\x80\xA7\xE2\x80\xAF\\u{2065}\\u{206A}"},
    {"a right-to-left override hiding a file type",
     "invoice\xE2\x80\xAE"
     "fdp.exe",
     "invoice\\u{202E}fdp.exe"},
    {"ids that would look alike: a zero width space, a soft hyphen, a byte order mark",
     "render\xE2\x80\x8B-owl render-\xC2\xADowl \xEF\xBB\xBFrender-owl",
     "render\\u{200B}-owl render-\\u{AD}owl \\u{FEFF}render-owl"},
    {"a tag letter and a variation selector after the id", "render-owl\xF3\xA0\x81\x81 owl\xEF\xB8\x8F",
     "render-owl\\u{E0041} owl\\u{FE0F}"},
    {"letters, symbols and emoji stay", "d\xC3\xA9j\xC3\xA0 \xE2\x82\xAC \xF0\x9F\xA6\x89",
     "d\xC3\xA9j\xC3\xA0 \xE2\x82\xAC \xF0\x9F\xA6\x89"},
    {"the largest code point stays", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"empty", "", ""},
};

TEST(PrintableText, EscapesWhatATerminalWouldObeyAndKeepsTheRest) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(printable_text(c.text), c.printed);
    }
}

// The code point's UTF-8 bytes, and its escape as printable_text writes it.
std::string utf8_of(std::uint32_t code_point) {
    std::string text;
    append_utf8(text, code_point);
    return text;
}
std::string escape_of(std::uint32_t code_point) {
    std::ostringstream text;
    text << "\\u{" << std::uppercase << std::hex << code_point << "}";
    return text.str();
}

// The format characters (Cf) and the default-ignorable code points: a terminal shows them as
// nothing, or next to nothing, so ids that differ only in them look alike.
struct EscapedRange {
    std::uint32_t first;
    std::uint32_t last;
    std::uint32_t before;  // the code point below first, which stays
    std::uint32_t after;   // the code point above last, which stays
};

const EscapedRange ESCAPED_RANGES[] = {
    {0x00AD, 0x00AD, 0x00AC, 0x00AE},      // soft hyphen
    {0x034F, 0x034F, 0x034E, 0x0350},      // combining grapheme joiner
    {0x0600, 0x0605, 0x05FF, 0x0606},      // Arabic number signs
    {0x061C, 0x061C, 0x061B, 0x061D},      // Arabic letter mark
    {0x06DD, 0x06DD, 0x06DC, 0x06DE},      // Arabic end of ayah
    {0x070F, 0x070F, 0x070E, 0x0710},      // Syriac abbreviation mark
    {0x0890, 0x0891, 0x088F, 0x0892},      // Arabic pound and piastre marks above
    {0x08E2, 0x08E2, 0x08E1, 0x08E3},      // Arabic disputed end of ayah
    {0x115F, 0x1160, 0x115E, 0x1161},      // Hangul choseong and jungseong fillers
    {0x17B4, 0x17B5, 0x17B3, 0x17B6},      // Khmer inherent vowels
    {0x180B, 0x180F, 0x180A, 0x1810},      // Mongolian variation selectors, vowel separator
    {0x200B, 0x200F, 0x200A, 0x2010},      // zero width space to right-to-left mark
    {0x2028, 0x202E, 0x2027, 0x202F},      // separators, embeddings and overrides
    {0x2060, 0x206F, 0x205F, 0x2070},      // word joiner to the deprecated format controls
    {0x3164, 0x3164, 0x3163, 0x3165},      // Hangul filler
    {0xFE00, 0xFE0F, 0xFDFF, 0xFE10},      // variation selectors
    {0xFEFF, 0xFEFF, 0xFEFE, 0xFF00},      // zero width no-break space, the byte order mark
    {0xFFA0, 0xFFA0, 0xFF9F, 0xFFA1},      // halfwidth Hangul filler
    {0xFFF0, 0xFFFB, 0xFFEF, 0xFFFC},      // specials up to the interlinear annotation controls
    {0x110BD, 0x110BD, 0x110BC, 0x110BE},  // Kaithi number sign
    {0x110CD, 0x110CD, 0x110CC, 0x110CE},  // Kaithi number sign above
    {0x13430, 0x1343F, 0x1342F, 0x13440},  // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3, 0x1BC9F, 0x1BCA4},  // shorthand format controls
    {0x1D173, 0x1D17A, 0x1D172, 0x1D17B},  // musical symbol format controls
    {0xE0000, 0xE0FFF, 0xDFFFF, 0xE1000},  // tags and the variation selectors supplement
};

TEST(PrintableText, EscapesEveryInvisibleCodePointAtBothEndsOfItsRange) {
    for (const EscapedRange& range : ESCAPED_RANGES) {
        SCOPED_TRACE(escape_of(range.first) + " to " + escape_of(range.last));
        // Appended in steps: g++ 12 at -O3 warns falsely (-Wrestrict) about a literal + a string.
        std::string text = "a";
        text += utf8_of(range.first);
        text += 'b';
        std::string printed = "a";
        printed += escape_of(range.first);
        printed += 'b';
        EXPECT_EQ(printable_text(text), printed);
        EXPECT_EQ(printable_text(utf8_of(range.last)), escape_of(range.last));
        EXPECT_EQ(printable_text(utf8_of(range.before)), utf8_of(range.before));
        EXPECT_EQ(printable_text(utf8_of(range.after)), utf8_of(range.after));
    }
}

// Every kind of store error, with each case in its message (and in the cause's place for I/O
// errors): the description escapes it as printable_text does.
TEST(PrintableText, StoreErrorDescriptionsAreSafeToPrint) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.what);
        const StoreError sqlite = StoreError::sqlite(14, "unable to open " + c.text);
        EXPECT_EQ(sqlite.describe(), "SQLite error 14 (extended 14): unable to open " + c.printed);

        const StoreError path = StoreError::unusable_path(c.text);
        EXPECT_EQ(path.describe(), "Unusable database path: " + c.printed);

        const StoreError id = StoreError::unsafe_id(c.text);
        EXPECT_EQ(id.describe(), "Unsafe agent id: " + c.printed);

        const StoreError io = StoreError::io("cannot create perch directory " + c.text,
                                             std::make_error_code(std::errc::not_a_directory));
        EXPECT_EQ(io.describe().rfind("I/O error: cannot create perch directory " + c.printed + ": ", 0), 0u)
            << io.describe();
    }
}

}  // namespace
}  // namespace qor
