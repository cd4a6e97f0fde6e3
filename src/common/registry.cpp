// Placeholder until this module is written.
#include "common/registry.h"
#include "common/fatal_error.h"

namespace qor {
namespace { [[noreturn]] void todo() { throw FatalError("not implemented", "src/common/registry.cpp"); } }
StoreResult<SqliteConnection> open_registry(const std::filesystem::path&) { todo(); }
std::optional<std::string> lookup_address(std::string_view, const std::filesystem::path&) { todo(); }
std::optional<std::uint32_t> lookup_pid(std::string_view, const std::filesystem::path&) { todo(); }
StoreResult<> remove_agent(std::string_view, const std::filesystem::path&) { todo(); }
}  // namespace qor
