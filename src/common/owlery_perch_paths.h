// The two perch paths of owlery.h relative to the owlery, as pure functions: they refuse an
// unsafe id as flat_perch_dir and nested_perch_dir do, and create and read nothing.
#pragma once

#include <string_view>

#include <qor/owlery.h>

namespace qor {

// owl_id as a path.
PerchPathResult flat_perch_path(std::string_view owl_id);
// parent_id / "nested" / owl_id; owl_id is checked before parent_id.
PerchPathResult nested_perch_path(std::string_view parent_id, std::string_view owl_id);

}  // namespace qor
