// The prompt envelope: a fixed text that asks the agent to offer sync to its user. It carries
// no per-call data, so every rendering yields the same bytes.
#include <qor/sync_prompt.h>

namespace qor {
namespace {

// Eight paragraphs, each one line, separated by one empty line; no line feed before the first
// or after the last. Paragraphs 4 to 6 carry their own two leading spaces and one em dash
// each, written as its UTF-8 bytes E2 80 94 so that the text does not depend on the
// compiler's character sets; the literal ends after the dash because a hex escape would
// swallow a following hex digit.
constexpr char INSTRUCTION_TEXT[] =
    "Render an AskUserQuestion offering cross-machine Vantil context sync via a private GitHub repo "
    "(`qor-agent-storage`)."
    "\n\n"
    "Before invoking AskUserQuestion, write one short pre-question line, e.g. \"Cross-machine Vantil context "
    "sync via a private GitHub repo is available.\""
    "\n\n"
    "Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not paraphrase):"
    "\n\n"
    "  1. \"Enable now\" \xE2\x80\x94"
    " On selection: run /vantil-sync-setup to configure the private GitHub repo and enable sync."
    "\n\n"
    "  2. \"No, never\" \xE2\x80\x94"
    " On selection: the sync is marked declined; you will not be re-prompted. Acknowledge briefly (\"OK, "
    "won't ask again.\") and continue with the user's prior intent. (The decline is recorded automatically by "
    "the sync state machine.)"
    "\n\n"
    "  3. \"Remind me in 12h\" \xE2\x80\x94"
    " On selection: defer the offer. Acknowledge briefly (\"OK, I'll ask again later.\") and continue. (The "
    "12h cooldown is recorded automatically by the sync state machine.)"
    "\n\n"
    "If the user provides freeform input via AskUserQuestion's \"Other\" option, treat all continuation "
    "phrases (later / not now / ignore / stop asking) as \"Remind me in 12h\", and explicit refusals (no / "
    "never) as \"No, never\"."
    "\n\n"
    "After completing the user's choice, return control to whatever the user was working on before this "
    "prompt.";

static_assert(sizeof INSTRUCTION_TEXT - 1 == 1255, "the instruction text is 1255 bytes");

constexpr std::string_view OPENING_TAG = "<qor-vantil-sync-prompt>";
constexpr std::string_view INSTRUCTIONS_OPEN_LINE = "  <instructions>";
constexpr std::string_view INSTRUCTIONS_CLOSE_LINE = "  </instructions>";
constexpr std::string_view CLOSING_TAG = "</qor-vantil-sync-prompt>";

constexpr std::size_t ENVELOPE_SIZE = OPENING_TAG.size() + 1 + INSTRUCTIONS_OPEN_LINE.size() + 1 +
                                      (sizeof INSTRUCTION_TEXT - 1) + 1 + INSTRUCTIONS_CLOSE_LINE.size() + 1 +
                                      CLOSING_TAG.size();
static_assert(ENVELOPE_SIZE == 1341, "the envelope is 1341 bytes");

}  // namespace

// constinit: the text is usable from any other static initialiser, whatever the order.
constinit const std::string_view SYNC_PROMPT_INSTRUCTIONS{INSTRUCTION_TEXT, sizeof INSTRUCTION_TEXT - 1};

std::string render_prompt_envelope() {
    std::string envelope;
    envelope.reserve(ENVELOPE_SIZE);
    // The instruction text goes in as it is: it holds no markup characters to escape, and its
    // paragraphs start at the beginning of their lines; only the tag lines are indented.
    envelope.append(OPENING_TAG).append("\n");
    envelope.append(INSTRUCTIONS_OPEN_LINE).append("\n");
    envelope.append(SYNC_PROMPT_INSTRUCTIONS);
    envelope.append("\n").append(INSTRUCTIONS_CLOSE_LINE).append("\n");
    envelope.append(CLOSING_TAG);
    return envelope;
}

}  // namespace qor
