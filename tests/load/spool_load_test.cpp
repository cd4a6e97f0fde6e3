// The spool under load: enqueues split evenly over many writer processes on one spool lose
// nothing to the busy timeout. The default is a small proof; QOR_STRESS=1 runs the full size,
// 12,800 enqueues at each writer count, on a quiet machine and with every CPU kept busy by
// stress-ng, and prints the figures.
#include <gtest/gtest.h>

#include <iostream>

#include "platform/platform.h"
#include "support/cpu_saturation.h"
#include "support/spool_load.h"
#include "support/test_support.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using test::SpoolLoad;

bool full_size() {
    const auto stress = platform::get_env("QOR_STRESS");
    return stress && stress->text == "1";
}

// Runs load on a fresh spool in a temporary directory; expects it to lose nothing when
// must_lose_nothing, and prints the figures either way.
void run_and_check(const SpoolLoad& load, bool must_lose_nothing, const char* condition) {
    SCOPED_TRACE(std::to_string(load.writers) + " writers, " + condition);
    const test::TempDir dir;
    const auto outcome = test::run_spool_load(test::helper_program(), dir.path(), load);
    ASSERT_TRUE(outcome) << outcome.error();
    const test::SpoolLoadOutcome& o = outcome.value();
    std::cout << condition << ": " << load.writers << " writers, " << load.messages << " enqueues: " << o.failures
              << " refused, " << std::chrono::duration<double>(o.elapsed).count() << " s, " << o.enqueues_per_second()
              << " enqueues/s" << std::endl;
    EXPECT_EQ(o.rows, load.messages - o.failures) << "an accepted enqueue is stored once, a refused one not at all";
    if (must_lose_nothing) {
        EXPECT_EQ(o.failures, 0) << "first refusals:\n" << o.first_errors;
    }
}

TEST(SpoolLoadSlow, ManyWriterProcessesOnAQuietMachineLoseNothing) {
    if (!full_size()) {
        run_and_check({64, 3200}, true, "quiet");
        return;
    }
    // Up to 128 writers nothing may be refused. Beyond, every count is reported but not judged:
    // on Linux the writers queue for their turn and a quiet machine mostly refuses none at 256
    // and 512, but a busy one still makes some waiters reach the 5 s bound (see
    // doc/sqlite-waiting.md); elsewhere hundreds of processes poll one lock.
    for (const int writers : test::LOAD_WRITER_COUNTS) run_and_check({writers, 12800}, writers <= 128, "quiet");
}

TEST(SpoolLoadSlow, ManyWriterProcessesBesideSaturatedCpusLoseNothing) {
    if (!full_size()) GTEST_SKIP() << "runs at full size only, with QOR_STRESS=1 (make stress)";
    const int cpus = test::usable_cpus();
    auto saturation = test::CpuSaturation::start(cpus, std::chrono::hours(1));
    ASSERT_TRUE(saturation) << saturation.error();
    std::cout << "stress-ng --cpu " << cpus << std::endl;
    for (const int writers : test::LOAD_WRITER_COUNTS) run_and_check({writers, 12800}, writers <= 128, "saturated");
}

}  // namespace
}  // namespace qor
