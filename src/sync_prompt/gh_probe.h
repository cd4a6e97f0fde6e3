// The gh probe's one fixed wait (see gh_available in <qor/sync_prompt.h>).
#pragma once

#include <chrono>

namespace qor {

// How long the gh probe lets gh run before it looks at it, once.
inline constexpr std::chrono::milliseconds GH_PROBE_GRACE_PERIOD{500};

}  // namespace qor
