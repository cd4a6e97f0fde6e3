// Which home a run of the command line works on: --home DIR when given, else the library's
// own rule (QOR_HOME, then the platform's default).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <qor/result.h>

#include "stores/records.h"

namespace qor::cli {

// Why dir cannot serve as --home (empty, or not valid UTF-8, either of which the library
// would pass over for the default home); nothing when it can.
std::optional<std::string> home_option_problem(std::string_view dir);

// Points QOR_HOME at dir for the rest of this process, so that the library's own calls (a
// send, a settings save) use the same home. Returns the environment's error.
Result<void, std::error_code> use_home_option(std::string_view dir);

// The home this run uses and the rule that chose it, "--home" when from_option. Creates
// nothing. Raises qor::FatalError when no home can be determined, as the library does.
HomeChoice choose_home(bool from_option);

// Why the inspections cannot look into choice's home: "no home at PATH (chosen by RULE)" and
// the like; nothing when it is a directory they can read. A missing home is an error, not an
// empty one, so that a typo in --home or QOR_HOME is never taken for a quiet machine.
std::optional<std::string> home_problem(const HomeChoice& choice);

}  // namespace qor::cli
