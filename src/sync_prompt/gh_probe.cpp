// Placeholder until this module is written.
#include "sync_prompt/sync_prompt.h"
#include "common/fatal_error.h"

namespace qor {
namespace { [[noreturn]] void todo() { throw FatalError("not implemented", "src/sync_prompt/gh_probe.cpp"); } }
bool gh_available() { todo(); }
}  // namespace qor
