/*
 * Starts child processes, records how each ended, and waits until they have reported a batch or
 * exited. The handles and the exit codes share one index, which is also the writer number in the
 * report file names. Both waits call poll on every round, since that is what refreshes the codes
 * they depend on.
 */
#include "support/writer_processes.h"

#include <thread>

#include "support/concurrent_writer.h"

namespace qor::test {

std::optional<std::string> WriterProcesses::start(const std::vector<std::string>& args) {
    auto child = platform::ChildProcess::spawn(helper_.string(), args, platform::StdinMode::NullDevice);
    if (!child) return "cannot start " + helper_.string() + ": " + child.error().message();
    running_.push_back(std::move(child).value());
    // Grows in step with running_, so one index fits both; the empty entry stands for a writer not
    // yet known to have ended.
    codes_.emplace_back();
    return std::nullopt;
}

bool WriterProcesses::poll() {
    bool all_ended = true;
    for (std::size_t writer = 0; writer < running_.size(); ++writer) {
        // A recorded code is final: that writer is not queried again.
        if (codes_[writer]) continue;
        auto ended = running_[writer].try_wait();
        if (!ended) {
            // A failed query counts as ended, so one unreadable writer cannot keep poll from
            // returning true.
            codes_[writer] = -1;
        } else if (ended.value()) {
            codes_[writer] = *ended.value();
        } else {
            all_ended = false;
        }
    }
    return all_ended;
}

bool wait_for_batch(WriterProcesses& writers, const std::filesystem::path& dir, int batch,
                    std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds poll_interval) {
    // Writers report in about the order they were started, so the first one missing is where
    // the next look begins.
    std::size_t first_missing = 0;
    for (;;) {
        writers.poll();
        while (first_missing < writers.codes().size() &&
               std::filesystem::exists(dir / report_file_name(static_cast<int>(first_missing), batch)))
            ++first_missing;
        bool all_reported = true;
        for (std::size_t writer = first_missing; writer < writers.codes().size(); ++writer) {
            if (std::filesystem::exists(dir / report_file_name(static_cast<int>(writer), batch))) continue;
            // Ended before the look (the poll came first), so it left no report.
            if (writers.codes()[writer]) return false;
            all_reported = false;
        }
        if (all_reported) return true;
        // Tested after a full look, so a deadline already past still gets one check of the files.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(poll_interval);
    }
}

bool wait_for_exit(WriterProcesses& writers, std::chrono::steady_clock::time_point deadline) {
    while (!writers.poll()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace qor::test
