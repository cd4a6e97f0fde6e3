// POSIX streams carry bytes as they are, and a terminal decodes them in its own locale.
#include "platform/platform.h"

namespace qor::platform {

Utf8StandardStreams::Utf8StandardStreams() noexcept = default;
Utf8StandardStreams::~Utf8StandardStreams() = default;

}  // namespace qor::platform
