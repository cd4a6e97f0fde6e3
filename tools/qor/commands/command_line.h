// The qor command line: subcommands, options and help texts (CLI11), the exit status, and
// the one place where errors become "qor: " lines.
#pragma once

#include <istream>
#include <ostream>

namespace qor::cli {

// Parses argv and runs the command it names. Returns the exit status: 0 on success, 1 when
// the command failed (its error is on err), 2 for a usage error (argv could not be parsed;
// the reason is on err). --help at any level writes that level's help to out and returns 0.
int run_command_line(int argc, const char* const* argv, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace qor::cli
