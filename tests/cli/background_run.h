// A program run as a child process in the background, for the proofs in which two processes
// talk: qor listen runs while the test starts senders beside it. Standard output and error
// go to files of its own, so no pipe can fill; it can be signalled, and it is always reaped:
// waiting is bounded in time, and a child still running when its owner goes is killed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/qor_runner.h"
#include "support/temp_dir.h"

namespace qor::test {

class BackgroundRun {
public:
    // Starts program with args and exactly the environment env; standard input holds input.
    // started() is false (and the test has failed) when it cannot be started.
    BackgroundRun(const std::string& program, const std::vector<std::string>& args, const Environment& env,
                  std::string_view input = {});
    BackgroundRun(const BackgroundRun&) = delete;
    BackgroundRun& operator=(const BackgroundRun&) = delete;
    ~BackgroundRun();

    bool started() const noexcept { return pid_ > 0; }
    std::uint32_t pid() const noexcept { return static_cast<std::uint32_t>(pid_); }

    // What it has written to standard output so far.
    std::string output_so_far() const;
    // Sends signal_number to the child while it runs.
    void signal(int signal_number) const;
    // Waits for the end, at most limit (then kills it and fails the test); its status and
    // everything it wrote.
    QorRun wait(std::chrono::milliseconds limit);

private:
    TempDir io_;
    int pid_ = -1;
};

}  // namespace qor::test
