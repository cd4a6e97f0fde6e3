// Choosing the home directory from the environment, as a pure function so that the rules of
// every platform can be checked anywhere.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/platform.h"

namespace qor {

// Reads one environment variable; nothing when it is not set.
using EnvLookup = std::function<std::optional<platform::EnvValue>(const char* name)>;

struct HomeCandidate {
    std::filesystem::path path;
    // The fatal message to use when path is missing and cannot be created.
    std::string_view create_failure_message;
    // The environment variable whose value chose path: "QOR_HOME", "LOCALAPPDATA",
    // "USERPROFILE", "XDG_DATA_HOME" or "HOME".
    std::string_view source;
};

// QOR_HOME when usable, else the platform's default home. Windows: LOCALAPPDATA / qor, else
// USERPROFILE / AppData / Local / qor. POSIX: XDG_DATA_HOME / qor, else HOME / .local /
// share / qor. Raises qor::FatalError when no default can be formed. Creates nothing.
HomeCandidate resolve_home(platform::HomeRules rules, const EnvLookup& lookup);

}  // namespace qor
