// The writer processes of the concurrency and load proofs: the helper program qor_test_helper
// started once per writer (see support/test_helper.cpp and support/concurrent_writer.h),
// killed and reaped when the object goes unless they have ended. No test framework, so the
// load tool uses it as the tests do.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace qor::test {

class WriterProcesses {
public:
    explicit WriterProcesses(std::filesystem::path helper) : helper_(std::move(helper)) {}

    // Starts the next writer with args. Nothing on success, else why it could not start.
    std::optional<std::string> start(const std::vector<std::string>& args);

    // Collects the exit codes of the writers that have ended by now (-1 when the query
    // failed); true when all have.
    bool poll();

    // The exit code of each writer, nothing for one still running at the last poll.
    const std::vector<std::optional<int>>& codes() const noexcept { return codes_; }

private:
    std::filesystem::path helper_;
    std::vector<platform::ChildProcess> running_;
    std::vector<std::optional<int>> codes_;
};

// True once every writer has left its report of batch in dir, or false when the deadline
// passes or a writer ends without it. Looks every poll_interval.
bool wait_for_batch(WriterProcesses& writers, const std::filesystem::path& dir, int batch,
                    std::chrono::steady_clock::time_point deadline,
                    std::chrono::milliseconds poll_interval = std::chrono::milliseconds(10));

// Waits until every writer has ended or the deadline has passed; true when all have.
bool wait_for_exit(WriterProcesses& writers, std::chrono::steady_clock::time_point deadline);

}  // namespace qor::test
