// Placeholder until this module is written.
#include "sync_prompt/sync_prompt.h"
#include "common/fatal_error.h"

namespace qor {
namespace { [[noreturn]] void todo() { throw FatalError("not implemented", "src/sync_prompt/should_prompt.cpp"); } }
bool should_prompt(const SyncSettings&, std::string_view, bool) { todo(); }
}  // namespace qor
