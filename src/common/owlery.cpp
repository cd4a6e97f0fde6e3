// Placeholder until this module is written.
#include "common/owlery.h"
#include "common/fatal_error.h"

namespace qor {
namespace { [[noreturn]] void todo() { throw FatalError("not implemented", "src/common/owlery.cpp"); } }
std::filesystem::path home_dir() { todo(); }
std::filesystem::path owlery_dir() { todo(); }
std::filesystem::path flat_perch_dir(std::string_view) { todo(); }
std::filesystem::path nested_perch_dir(std::string_view, std::string_view) { todo(); }
std::filesystem::path sync_settings_path() { todo(); }
std::string_view sync_state_text(SyncState) noexcept { return {}; }
std::optional<SyncState> parse_sync_state(std::string_view) noexcept { return {}; }
SyncSettings load_sync_settings() { todo(); }
std::error_code save_sync_settings(const SyncSettings&) { todo(); }
}  // namespace qor
