// What qor does before it parses its command line, which differs between POSIX and Windows:
// standard streams that carry bytes unchanged, and the arguments as UTF-8 texts.
// posix_program_start.cpp and win32_program_start.cpp implement it; CMake builds one.
#pragma once

#include <string>
#include <vector>

#include <qor/result.h>

namespace qor::cli {

// Makes standard input and output carry bytes as they are, so that qor prompt and
// qor send OWL - pass every byte through (Windows: binary mode, without the text mode's
// CR LF translation and its end of input at Ctrl-Z). Nothing to do on POSIX. Standard error
// is made binary, with standard output, by platform::Utf8StandardStreams.
void use_binary_standard_streams() noexcept;

// The arguments, the program's name first, as UTF-8. POSIX: argv as it stands. Windows: read
// from the UTF-16 command line, since main's argv holds them in the ANSI code page, which
// loses every character it has no place for; fails, with the reason, on an argument that is
// not valid Unicode (a lone surrogate).
Result<std::vector<std::string>, std::string> program_arguments(int argc, char** argv);

}  // namespace qor::cli
