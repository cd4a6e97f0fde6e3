#include "home_choice.h"

#include <system_error>

#include "base/utf8.h"
#include "common/owlery_home.h"
#include "platform/platform.h"

namespace qor::cli {

std::optional<std::string> home_option_problem(std::string_view dir) {
    if (dir.empty()) return "--home: the directory is empty";
    if (!is_valid_utf8(dir)) return "--home: the directory is not valid UTF-8";
    return std::nullopt;
}

Result<void, std::error_code> use_home_option(std::string_view dir) { return platform::set_env("QOR_HOME", dir); }

HomeChoice choose_home(bool from_option) {
    HomeCandidate candidate = resolve_home(platform::home_rules(), platform::get_env);
    return {std::move(candidate.path), from_option ? std::string_view("--home") : candidate.source};
}

}  // namespace qor::cli
