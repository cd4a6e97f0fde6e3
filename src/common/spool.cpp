// Placeholder until this module is written.
#include "common/spool.h"
#include "common/fatal_error.h"

namespace qor {
namespace { [[noreturn]] void todo() { throw FatalError("not implemented", "src/common/spool.cpp"); } }
StoreResult<> spool_enqueue(std::string_view, std::string_view, std::string_view) { todo(); }
StoreResult<> spool_enqueue_at(const std::filesystem::path&, std::string_view, std::string_view) { todo(); }
StoreResult<SqliteConnection> open_spool(const std::filesystem::path&) { todo(); }
std::int64_t spool_now_secs() { todo(); }
void mark_has_messages(const std::filesystem::path&) noexcept {}
}  // namespace qor
