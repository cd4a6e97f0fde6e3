// Placeholder until this module is written.
#include "common/store_error.h"

namespace qor {
std::string StoreError::describe() const { return message; }
}  // namespace qor
