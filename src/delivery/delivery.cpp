// Placeholder until this module is written.
#include "delivery/delivery.h"
#include "common/fatal_error.h"

namespace qor {
namespace { [[noreturn]] void todo() { throw FatalError("not implemented", "src/delivery/delivery.cpp"); } }
void deliver_message(std::string_view, std::string_view, std::string_view) { todo(); }
bool is_process_alive(std::uint32_t) { todo(); }
}  // namespace qor
