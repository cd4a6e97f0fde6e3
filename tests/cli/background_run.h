// A program run as a child process in the background, for the proofs in which two processes
// talk: qor listen runs while the test starts senders beside it. Standard output and error
// go to files of its own, so no pipe can fill; it can be asked to stop, and it is always
// reaped: waiting is bounded in time, and a child still running when its owner goes is
// killed. background_run.cpp (posix_spawn) and background_run_win32.cpp (CreateProcessW)
// implement it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/qor_runner.h"
#include "support/temp_dir.h"

namespace qor::test {

// Where a Windows child stands towards console control events: at the head of a process group
// of its own, so that interrupt() can send it Ctrl-Break alone (Windows then turns Ctrl-C off in
// it), or in the test's group. POSIX has no such groups and starts every child alike.
enum class ConsoleGroup { Own, Shared };

class BackgroundRun {
public:
    // Starts program with args and exactly the environment env; standard input holds input.
    // started() is false (and the test has failed) when it cannot be started.
    BackgroundRun(const std::string& program, const std::vector<std::string>& args, const Environment& env,
                  std::string_view input = {}, ConsoleGroup group = ConsoleGroup::Own);
    BackgroundRun(const BackgroundRun&) = delete;
    BackgroundRun& operator=(const BackgroundRun&) = delete;
    ~BackgroundRun();

    bool started() const noexcept { return process_ != -1; }
    std::uint32_t pid() const noexcept { return pid_; }

    // What it has written to standard output so far.
    std::string output_so_far() const;
#ifndef _WIN32
    // Sends signal_number to the child while it runs.
    void signal(int signal_number) const;
#endif
    // Asks the child to stop as a user at its console does: SIGINT on POSIX; on Windows
    // Ctrl-Break to the process group that the child heads (Ctrl-C cannot be sent to one
    // group alone). Returns whether the request could be sent.
    bool interrupt() const;
    // Waits for the end, at most limit (then kills it and fails the test); its status and
    // everything it wrote.
    QorRun wait(std::chrono::milliseconds limit);

private:
    TempDir io_;
    std::intptr_t process_ = -1;  // the pid on POSIX, the process HANDLE on Windows; -1 when reaped
    std::uint32_t pid_ = 0;
};

}  // namespace qor::test
