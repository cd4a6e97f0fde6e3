/*
 * Settles which home directory a run works on and words the reasons why one cannot be used. The
 * --home text is checked as text alone, then goes into QOR_HOME, which Home::resolve reads; the
 * directory itself is looked at only in home_problem.
 */
#include "commands/home_choice.h"

#include <system_error>

#include "base/describe_error.h"
#include "base/printable_text.h"
#include "base/utf8.h"
#include "inspection/home_inspection.h"
#include "stores/path_look.h"
#include "stores/store_reading.h"

namespace qor::cli {

std::optional<std::string> home_option_problem(std::string_view dir) {
    if (dir.empty()) return "--home: the directory is empty";
    if (!is_valid_utf8(dir)) return "--home: the directory is not valid UTF-8";
    return std::nullopt;
}

Result<void, std::error_code> use_home_option(std::string_view dir) { return platform::set_env("QOR_HOME", dir); }

// from_option changes only the reported source, not the lookup, so use_home_option has to come
// first.
HomeChoice choose_home(bool from_option) {
    Home home = Home::resolve();
    const std::string_view source = from_option ? std::string_view("--home") : home.source();
    return {std::move(home), source};
}

std::optional<std::string> home_problem(const HomeChoice& choice) {
    const DirectoryLook look = look_at_listed_directory(choice.home.dir());
    const std::string path = printable_text(path_text(choice.home.dir()));
    const std::string rule = " (chosen by " + std::string(choice.source) + ")";
    switch (look.state) {
        case DirectoryState::Directory: return std::nullopt;
        case DirectoryState::Missing: return "no home at " + path + rule;
        case DirectoryState::NotADirectory: return "the home " + path + rule + " is not a directory";
        case DirectoryState::Unreadable:
            return "cannot read the home " + path + rule + ": " + describe_error(look.error);
    }
    // Each state listed above returns; a new DirectoryState without a case would end here and pass
    // as usable.
    return std::nullopt;
}

}  // namespace qor::cli
