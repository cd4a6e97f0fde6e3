// POSIX streams carry bytes as they are, and a terminal decodes them in its own locale: there is
// no code page to set or put back.
#include "platform/platform.h"

namespace qor::platform {

Utf8StandardStreams::Utf8StandardStreams() noexcept = default;

Utf8StandardStreams::~Utf8StandardStreams() { static_cast<void>(previous_code_page_); }

}  // namespace qor::platform
