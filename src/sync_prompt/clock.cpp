// The time text: the system clock as RFC 3339 in UTC with whole seconds.
#include <chrono>
#include <string>

#include <qor/sync_prompt.h>

#include "base/time_text.h"

namespace qor {

std::string now_rfc3339() {
    // system_clock counts UTC seconds since 1970 whatever the local time zone, so no time zone
    // conversion takes part.
    return rfc3339_utc(std::chrono::system_clock::now());
}

}  // namespace qor
