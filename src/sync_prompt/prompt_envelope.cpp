// Placeholder until this module is written.
#include "sync_prompt/sync_prompt.h"
#include "common/fatal_error.h"

namespace qor {
namespace { [[noreturn]] void todo() { throw FatalError("not implemented", "src/sync_prompt/prompt_envelope.cpp"); } }
const std::string_view SYNC_PROMPT_INSTRUCTIONS = "";
std::string render_prompt_envelope() { todo(); }
}  // namespace qor
