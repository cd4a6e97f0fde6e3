// The programs the listing benchmarks start: qor and the floors, each a process of its own as
// an operator runs it, and qor_peak_rss_run between the benchmark and a program whose peak
// memory is measured.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <qor/result.h>

#include "platform/native.h"

namespace qor::bench {

// A file descriptor, closed on every path.
using platform::UniqueFd;

// Starts argv (argv[0] a path) with this process's environment (QOR_HOME included), its
// standard output on out_fd and its standard error on err_fd. The child's pid, or why it could
// not be started.
Result<pid_t, std::string> start_program(const std::vector<std::string>& argv, int out_fd, int err_fd);

// Waits for the child pid to end: its exit status, 128 and more for a signal, -1 when it
// cannot be waited for.
int wait_for_program(pid_t pid);

// The peak resident set in KiB that qor_peak_rss_run writes as the last line of the standard
// error it shares with its program; 0 when there is none.
double peak_kib_in(std::string_view err);

// Runs argv, standard output on /dev/null and standard error on err_fd (/dev/null too when
// -1), and waits for it: its exit status, -1 when it could not be run.
int run_program(const std::vector<std::string>& argv, int err_fd = -1);

// Empty for an exit status of 0, else what who ended with, for a benchmark's failure.
std::string exit_failure(int status, const char* who);

// The peak resident set of argv in KiB, measured through qor_peak_rss_run with its standard
// error in file; 0 when it cannot be had.
double peak_kib_of(const std::vector<std::string>& argv, const std::filesystem::path& file);

}  // namespace qor::bench
