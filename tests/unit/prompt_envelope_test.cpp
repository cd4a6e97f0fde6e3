// The prompt envelope, byte for byte: rebuilt here from its eight paragraphs, each checked
// against its own byte count, and the structure a reader of the envelope relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <qor/sync_prompt.h>

namespace qor {
namespace {

// Builds the expected prompt from a table of paragraphs and compares it with the library's
// constant and with the rendered envelope. The table feeds expected_instructions(), which joins
// it, and both exact comparisons use that result. The first test checks the table against its own
// byte counts, so a slip in the expected text shows up there and not as a puzzling mismatch later.
// The last test looks at the envelope alone, by offsets and tags. Sizes are in bytes, so this dash
// counts as three.
constexpr std::string_view EM_DASH = "\xE2\x80\x94";

struct Paragraph {
    // Written by hand, not computed: whoever edits a text must change its number too, and the
    // totals 1255 and 1341 further down.
    std::size_t bytes;
    std::string text;
};

std::vector<Paragraph> paragraphs() {
    const std::string dash(EM_DASH);
    return {
        {117,
         "Render an AskUserQuestion offering cross-machine Vantil context sync via a private GitHub repo "
         "(`qor-agent-storage`)."},
        {148,
         "Before invoking AskUserQuestion, write one short pre-question line, e.g. \"Cross-machine Vantil "
         "context sync via a private GitHub repo is available.\""},
        {98, "Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not paraphrase):"},
        {112, "  1. \"Enable now\" " + dash +
                  " On selection: run /vantil-sync-setup to configure the private GitHub repo and enable sync."},
        {247, "  2. \"No, never\" " + dash +
                  " On selection: the sync is marked declined; you will not be re-prompted. Acknowledge briefly "
                  "(\"OK, won't ask again.\") and continue with the user's prior intent. (The decline is recorded "
                  "automatically by the sync state machine.)"},
        {194, "  3. \"Remind me in 12h\" " + dash +
                  " On selection: defer the offer. Acknowledge briefly (\"OK, I'll ask again later.\") and "
                  "continue. (The 12h cooldown is recorded automatically by the sync state machine.)"},
        {219,
         "If the user provides freeform input via AskUserQuestion's \"Other\" option, treat all continuation "
         "phrases (later / not now / ignore / stop asking) as \"Remind me in 12h\", and explicit refusals (no / "
         "never) as \"No, never\"."},
        {106,
         "After completing the user's choice, return control to whatever the user was working on before this "
         "prompt."},
    };
}

std::size_t count(std::string_view text, std::string_view needle) {
    std::size_t found = 0;
    // The search resumes after the whole match, so overlapping matches count once. The needle must
    // not be empty, or the position would never advance.
    for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++found;
    return found;
}

std::string expected_instructions() {
    std::string text;
    for (const auto& paragraph : paragraphs()) {
        // Text is empty only before the first paragraph, so eight paragraphs get seven separators
        // and none leads or trails.
        if (!text.empty()) text += "\n\n";
        text += paragraph.text;
    }
    return text;
}

TEST(PromptEnvelopeText, ParagraphsMatchTheirByteCounts) {
    const auto table = paragraphs();
    ASSERT_EQ(table.size(), 8u);
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE("paragraph " + std::to_string(i + 1));
        EXPECT_EQ(table[i].text.size(), table[i].bytes);
        // Without line feeds inside a paragraph, each empty line in the joined text marks a
        // paragraph boundary.
        EXPECT_EQ(table[i].text.find('\n'), std::string::npos);
        // Paragraphs 4 to 6 (indices 3 to 5) are the indented options with one dash each.
        const bool option = i >= 3 && i <= 5;
        EXPECT_EQ(count(table[i].text, EM_DASH), option ? 1u : 0u);
        EXPECT_EQ(table[i].text.rfind("  ", 0) == 0, option);
    }
}

TEST(PromptEnvelopeText, InstructionsAreTheParagraphsJoinedByEmptyLines) {
    const std::string expected = expected_instructions();
    // The eight paragraphs add up to 1241 bytes, and seven separators of two bytes make 1255.
    ASSERT_EQ(expected.size(), 1255u);
    EXPECT_EQ(SYNC_PROMPT_INSTRUCTIONS, expected);
    // Plain ASCII apart from the three dashes, and nothing that would need escaping in markup.
    const auto non_ascii = std::count_if(SYNC_PROMPT_INSTRUCTIONS.begin(), SYNC_PROMPT_INSTRUCTIONS.end(),
                                         [](char c) { return static_cast<unsigned char>(c) > 0x7F; });
    // Three dashes of three bytes give 9. The cast to unsigned char above matters where char is
    // signed: 0xE2 would be negative there and never exceed 0x7F.
    EXPECT_EQ(non_ascii, 3 * static_cast<long>(EM_DASH.size()));
    EXPECT_EQ(SYNC_PROMPT_INSTRUCTIONS.find_first_of("<>&\r"), std::string_view::npos);
}

TEST(PromptEnvelopeText, EnvelopeIsExactAndTheSameOnEveryCall) {
    const std::string expected = "<qor-vantil-sync-prompt>\n  <instructions>\n" + expected_instructions() +
                                 "\n  </instructions>\n</qor-vantil-sync-prompt>";
    const std::string envelope = render_prompt_envelope();
    ASSERT_EQ(envelope.size(), 1341u);
    EXPECT_EQ(envelope, expected);
    EXPECT_EQ(render_prompt_envelope(), envelope);
}

TEST(PromptEnvelopeText, EnvelopeHasTheShapeItsReadersRelyOn) {
    const std::string envelope = render_prompt_envelope();
    const std::string_view view = envelope;

    EXPECT_EQ(view.find('\n'), 24u);
    EXPECT_EQ(view.substr(0, 25), "<qor-vantil-sync-prompt>\n");
    // Offset 42 is the 24-byte tag and its line feed, then two spaces, the 14-byte inner tag and
    // its line feed.
    EXPECT_EQ(view.substr(42, SYNC_PROMPT_INSTRUCTIONS.size()), SYNC_PROMPT_INSTRUCTIONS);
    // Stops the test on a short envelope, where the subtraction below would wrap round and substr
    // would throw.
    ASSERT_GE(view.size(), 26u);
    EXPECT_EQ(view.substr(view.size() - 26), "\n</qor-vantil-sync-prompt>") << "no line feed after the closing tag";

    EXPECT_EQ(count(view, EM_DASH), 3u);
    EXPECT_EQ(view.find('\r'), std::string_view::npos);
    EXPECT_EQ(view.find(" \n"), std::string_view::npos) << "a line ends in a space";
    // The last line has no line feed, so the search above cannot see a space at its end.
    EXPECT_NE(view.back(), ' ');

    const std::vector<std::string_view> tags = {"<qor-vantil-sync-prompt>", "<instructions>", "</instructions>",
                                                "</qor-vantil-sync-prompt>"};
    std::size_t previous = 0;
    for (const auto tag : tags) {
        SCOPED_TRACE(std::string(tag));
        // The slash keeps an opening tag from matching inside its closing tag, so each is found
        // exactly once.
        EXPECT_EQ(count(view, tag), 1u);
        const auto at = view.find(tag);
        ASSERT_NE(at, std::string_view::npos);
        // The first tag sits at 0, equal to the starting value, hence not a strict comparison. The
        // four positions are 0, 27, 1300 and 1316.
        EXPECT_GE(at, previous) << "tags out of order";
        previous = at;
    }
}

}  // namespace
}  // namespace qor
