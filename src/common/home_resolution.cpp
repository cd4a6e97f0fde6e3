// Placeholder until this module is written.
#include "common/home_resolution.h"
#include "common/fatal_error.h"

namespace qor {
namespace { [[noreturn]] void todo() { throw FatalError("not implemented", "src/common/home_resolution.cpp"); } }
HomeCandidate resolve_home(platform::HomeRules, const EnvLookup&) { todo(); }
}  // namespace qor
