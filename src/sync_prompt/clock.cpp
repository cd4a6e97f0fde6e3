// Placeholder until this module is written.
#include "sync_prompt/sync_prompt.h"
#include "common/fatal_error.h"

namespace qor {
namespace { [[noreturn]] void todo() { throw FatalError("not implemented", "src/sync_prompt/clock.cpp"); } }
std::string format_rfc3339(std::chrono::system_clock::time_point) { todo(); }
std::string now_rfc3339() { todo(); }
}  // namespace qor
