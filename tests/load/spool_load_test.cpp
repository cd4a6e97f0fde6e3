// The spool under load: enqueues split evenly over many writer processes on one spool lose
// nothing to the busy timeout. The default is a small proof; QOR_STRESS=1 runs the full size,
// 12,800 enqueues at each writer count, on a quiet machine and with every CPU kept busy by
// stress-ng, and prints the figures. Each writer count and condition is a test of its own,
// so that one can be run alone, e.g.
//   QOR_STRESS=1 build/tests/qor_load_tests --gtest_filter='*/Saturated512'
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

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

// Whether load may refuse nothing. On Linux the writers queue for their turn in the order
// they came, so none reaches the 5 s bound at any of the counts, quiet or beside saturated
// CPUs (see doc/sqlite-waiting.md); elsewhere beyond 128 writers hundreds of processes poll
// one lock, and those counts are reported but not judged.
bool must_lose_nothing(int writers) {
#if defined(__linux__)
    static_cast<void>(writers);
    return true;
#else
    return writers <= 128;
#endif
}

// Runs load on a fresh spool in a temporary directory; expects it to lose nothing when
// must_lose_nothing, and prints the figures either way.
void run_and_check(const SpoolLoad& load, const char* condition) {
    SCOPED_TRACE(std::to_string(load.writers) + " writers, " + condition);
    const test::TempDir dir;
    const auto outcome = test::run_spool_load(test::helper_program(), dir.path(), load);
    ASSERT_TRUE(outcome) << outcome.error();
    const test::SpoolLoadOutcome& o = outcome.value();
    std::cout << condition << ": " << load.writers << " writers, " << load.messages << " enqueues: " << o.failures
              << " refused, " << std::chrono::duration<double>(o.elapsed).count() << " s, " << o.enqueues_per_second()
              << " enqueues/s" << std::endl;
    EXPECT_EQ(o.rows, load.messages - o.failures) << "an accepted enqueue is stored once, a refused one not at all";
    if (must_lose_nothing(load.writers)) {
        EXPECT_EQ(o.failures, 0) << "first refusals:\n" << o.first_errors;
    }
}

TEST(SpoolLoadSlow, ManyWriterProcessesLoseNothingInTheSmallProof) {
    if (full_size()) GTEST_SKIP() << "the full-size cases run instead";
    run_and_check({64, 3200}, "quiet");
}

struct FullSizeCase {
    int writers;
    bool saturated;  // beside stress-ng keeping every CPU busy
};

// The name of a case, for the test's name and gtest's printing of its parameter.
std::string case_name(const FullSizeCase& c) {
    std::string name = c.saturated ? "Saturated" : "Quiet";
    name += std::to_string(c.writers);
    return name;
}

void PrintTo(const FullSizeCase& c, std::ostream* out) { *out << case_name(c); }

class SpoolLoadFullSizeSlow : public testing::TestWithParam<FullSizeCase> {};

TEST_P(SpoolLoadFullSizeSlow, ManyWriterProcessesLoseNothing) {
    if (!full_size()) GTEST_SKIP() << "runs at full size only, with QOR_STRESS=1 (make stress)";
    const FullSizeCase& c = GetParam();
    std::optional<test::CpuSaturation> saturation;
    if (c.saturated) {
        const int cpus = test::usable_cpus();
        auto started = test::CpuSaturation::start(cpus, std::chrono::hours(1));
        ASSERT_TRUE(started) << started.error();
        saturation.emplace(std::move(started).value());
        std::cout << "stress-ng --cpu " << cpus << std::endl;
    }
    run_and_check({c.writers, 12800}, c.saturated ? "saturated" : "quiet");
}

std::vector<FullSizeCase> full_size_cases() {
    std::vector<FullSizeCase> cases;
    for (const bool saturated : {false, true}) {
        for (const int writers : test::LOAD_WRITER_COUNTS) cases.push_back({writers, saturated});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(WriterCounts, SpoolLoadFullSizeSlow, testing::ValuesIn(full_size_cases()),
                         [](const testing::TestParamInfo<FullSizeCase>& tested) { return case_name(tested.param); });

}  // namespace
}  // namespace qor
