// Placeholder until this module is written.
#include "sync_prompt/sync_prompt.h"
#include "common/fatal_error.h"

namespace qor {
namespace { [[noreturn]] void todo() { throw FatalError("not implemented", "src/sync_prompt/render_sync_prompt.cpp"); } }
SyncPromptOutcome render_sync_prompt(std::string_view) { todo(); }
}  // namespace qor
