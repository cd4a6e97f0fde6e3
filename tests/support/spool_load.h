// The load proof of the spool: a number of enqueues split evenly over many writer processes
// on one fresh spool, each process a qor_test_helper writer, all let go at once. It counts the
// enqueues that were refused and how long the whole took. The load test and the qor_spool_load
// tool both run it, so figures taken with either, before and after a change, come from the
// same code.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include <qor/result.h>

namespace qor::test {

struct SpoolLoad {
    int writers = 16;
    int messages = 12800;  // in all, split evenly over the writers
};

struct SpoolLoadOutcome {
    SpoolLoad load;
    int failures = 0;                    // enqueues refused, as the writers reported them
    std::int64_t rows = 0;               // rows in the spool afterwards
    std::chrono::nanoseconds elapsed{};  // from the start signal until the last writer reported
    std::string first_errors;            // the first few refusals, one per line

    double enqueues_per_second() const;
};

// Runs load with helper (the qor_test_helper program) into a fresh spool under work_dir,
// which must exist and be empty. Fails with a text when a writer cannot be started, ends
// without its report (a crash) or the whole does not end within time_limit; the writers are
// killed and reaped on every path.
Result<SpoolLoadOutcome, std::string> run_spool_load(const std::filesystem::path& helper,
                                                     const std::filesystem::path& work_dir, const SpoolLoad& load,
                                                     std::chrono::seconds time_limit = std::chrono::minutes(15));

// The writers' counts of the load proof: one to many times the spool's usual sixteen.
inline constexpr int LOAD_WRITER_COUNTS[] = {16, 64, 128, 256, 512};

}  // namespace qor::test
