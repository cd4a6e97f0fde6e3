// Where replace_file puts its temporary files, alike on every platform: beside the target,
// named "." + the target's file name + ".tmp-" + a suffix of the platform's own.
#pragma once

#include <filesystem>

namespace qor::platform {

struct TemporaryNames {
    // The target's directory ("." for a bare file name).
    std::filesystem::path directory;
    // The start of every temporary file's name, in the platform's native characters.
    std::filesystem::path::string_type prefix;
};

TemporaryNames temporary_names_for(const std::filesystem::path& target);

}  // namespace qor::platform
