// Placeholder until this module is written.
#include "common/protocol.h"
#include "common/fatal_error.h"

namespace qor {
namespace { [[noreturn]] void todo() { throw FatalError("not implemented", "src/common/protocol.cpp"); } }
std::string frame_message(std::string_view, std::string_view) { todo(); }
std::error_code send_message(platform::TcpConnection&, std::string_view, std::string_view) { todo(); }
}  // namespace qor
