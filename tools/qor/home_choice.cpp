/*
 * Settles which home directory a command works on and words the reason when it cannot be used. A
 * --home value travels through the environment: use_home_option stores it in QOR_HOME, and
 * choose_home then resolves the home from the environment, so the first must run before the
 * second. home_problem turns what look_at_home finds into one line of text, or nothing when the
 * home is a directory that can be listed.
 */
#include "home_choice.h"

#include <system_error>

#include "base/describe_error.h"
#include "base/printable_text.h"
#include "base/utf8.h"
#include "common/owlery_home.h"
#include "platform/platform.h"
#include "store_reading.h"

namespace qor::cli {

std::optional<std::string> home_option_problem(std::string_view dir) {
    if (dir.empty()) return "--home: the directory is empty";
    if (!is_valid_utf8(dir)) return "--home: the directory is not valid UTF-8";
    return std::nullopt;
}

Result<void, std::error_code> use_home_option(std::string_view dir) { return platform::set_env("QOR_HOME", dir); }

HomeChoice choose_home(bool from_option) {
    HomeCandidate candidate = resolve_home(platform::home_rules(), platform::get_env);
    // The flag changes only the reported source, not the path: resolve_home is not told that the
    // value came from the option.
    return {std::move(candidate.path), from_option ? std::string_view("--home") : candidate.source};
}

HomeLook look_at_home(const std::filesystem::path& home) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(home, error);
    // Tested before error, because status() sets error for a path that does not exist too; the
    // other way round a missing home would be reported as Unreadable.
    if (status.type() == std::filesystem::file_type::not_found) return {HomeState::Missing, {}};
    if (error) return {HomeState::Unreadable, error};
    if (!std::filesystem::is_directory(status)) return {HomeState::NotADirectory, {}};
    // A directory that cannot be listed would look empty to every listing below it.
    std::filesystem::directory_iterator entries(home, error);
    if (error) return {HomeState::Unreadable, error};
    return {HomeState::Directory, {}};
}

std::optional<std::string> home_problem(const HomeChoice& choice) {
    const HomeLook look = look_at_home(choice.home);
    const std::string path = printable_text(path_text(choice.home));
    const std::string rule = " (chosen by " + std::string(choice.source) + ")";
    switch (look.state) {
        case HomeState::Directory: return std::nullopt;
        case HomeState::Missing: return "no home at " + path + rule;
        case HomeState::NotADirectory: return "the home " + path + rule + " is not a directory";
        case HomeState::Unreadable: return "cannot read the home " + path + rule + ": " + describe_error(look.error);
    }
    return std::nullopt;
}

}  // namespace qor::cli
