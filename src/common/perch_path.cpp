// Placeholder until this module is written.
#include "common/perch_path.h"
#include "common/fatal_error.h"

namespace qor {
namespace { [[noreturn]] void todo() { throw FatalError("not implemented", "src/common/perch_path.cpp"); } }
PerchKind infer_perch_kind(std::string_view) noexcept { return PerchKind::Self_; }
bool is_worker_id(std::string_view) noexcept { return false; }
bool kind_nests(PerchKind) noexcept { return false; }
std::optional<std::string> infer_parent_id(std::string_view, PerchKind) { todo(); }
std::filesystem::path perch_dir_for(std::string_view) { todo(); }
bool is_safe_path_component(std::string_view) noexcept { return false; }
}  // namespace qor
