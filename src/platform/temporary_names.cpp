#include "platform/temporary_names.h"

namespace qor::platform {

TemporaryNames temporary_names_for(const std::filesystem::path& target) {
    TemporaryNames names;
    names.directory = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    // Appended in steps: g++ 12 at -O3 warns falsely (-Wrestrict) about a chained operator+.
    std::filesystem::path prefix(".");
    prefix += target.filename();
    prefix += ".tmp-";
    names.prefix = prefix.native();
    return names;
}

}  // namespace qor::platform
