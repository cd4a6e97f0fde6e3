// Texts made safe to print, as error descriptions and the command line's tables show them:
// what a terminal would obey becomes an escape, everything else stays.
#include "base/printable_text.h"

#include <gtest/gtest.h>

#include <string>

#include <qor/store_error.h>

namespace qor {
namespace {

struct Case {
    const char* what;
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
    {"neighbours that stay: U+2027, U+202F, U+2065, U+206A", "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
     "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
    {"a right-to-left override hiding a file type",
     "invoice\xE2\x80\xAE"
     "fdp.exe",
     "invoice\\u{202E}fdp.exe"},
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
