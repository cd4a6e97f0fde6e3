/*
 * Gets the directory from the platform layer and, on destruction, loosens permissions from the top
 * down before removing the tree; errors during this cleanup are dropped.
 */
#include "support/temp_dir.h"

#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/platform.h"

namespace qor::test {

TempDir::TempDir(std::string_view prefix) {
    auto made = platform::make_private_temp_dir(prefix);
    if (!made) throw std::runtime_error("cannot create a temporary directory: " + made.error().message());
    path_ = std::move(made).value();
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests may leave read-only directories behind; make them writable so removal succeeds.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // The iterator enters a directory only at the next increment, after its permissions are
        // widened here. Symlinks are left out because permissions would follow them to their
        // targets.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace qor::test
