// The gh probe leaves nothing behind: after many probes against fake gh programs that hang,
// hang while ignoring the polite signals, succeed or fail, no child of this process is left
// running or unreaped, no process a probe started is still alive, and no descriptor stays
// open; every probe returns shortly after its grace period.
//
// POSIX only: the checks read /proc.
#ifndef _WIN32

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <qor/sync_prompt.h>

#include "support/probe_tries.h"
#include "support/test_support.h"

namespace qor {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The grace period plus the end of a child: generous, since a loaded machine can be slow to end
// and reap one, and still far below the 30 s a hanging fake would cost a probe that waited.
constexpr milliseconds PROBE_RETURN_LIMIT{2000};
constexpr int PROBE_THREADS = 5;

// The parent pid of a process from /proc/<pid>/stat, or 0 when it cannot be read (the process
// is gone). The command name in field 2 may hold spaces and parentheses, so parse after the
// last ')'.
pid_t parent_of(pid_t pid) {
    const std::string text = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

// Every process, zombies included, whose parent is this process.
std::set<pid_t> children_of_this_process() {
    std::set<pid_t> children;
    const pid_t self = ::getpid();
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (parent_of(pid) == self) children.insert(pid);
    }
    return children;
}

// The open descriptors of this process and what they refer to. The listing's own descriptor
// is among them, at the same number each time while nothing else changes.
std::map<int, std::string> open_descriptors() {
    std::map<int, std::string> descriptors;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ignored)) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        descriptors[std::stoi(entry.path().filename().string())] = error ? "?" : target.string();
    }
    return descriptors;
}

std::string describe(const std::map<int, std::string>& descriptors) {
    std::string text;
    for (const auto& [fd, target] : descriptors) text += std::to_string(fd) + " -> " + target + "\n";
    return text;
}

std::vector<pid_t> recorded_pids(const std::filesystem::path& file) {
    std::vector<pid_t> pids;
    std::istringstream lines(test::read_file(file));
    for (pid_t pid = 0; lines >> pid;) pids.push_back(pid);
    return pids;
}

struct ProbeCase {
    const char* name;
    // The fake gh's behaviour after it has recorded its pid.
    const char* behaviour;
    int probes;
    bool expected_answer;
};

// Names the case in test listings instead of a dump of its bytes.
void PrintTo(const ProbeCase& probe_case, std::ostream* out) { *out << probe_case.name; }

// Runs the case's probes side by side: each answers as expected within the limit, and no
// child, zombie or descriptor outlives them.
void expect_probes_leave_no_child_no_zombie_and_no_descriptor(const ProbeCase& probe_case) {
    test::TempDir records;
    const auto pid_file = records.path() / "pids";
    test::FakePath fake_path;
    // exec keeps the recorded pid for the program that then runs, so the pid names the very
    // process the probe has to end.
    fake_path.add_script("gh", "echo $$ >> '" + pid_file.string() + "'\n" + probe_case.behaviour);

    const std::set<pid_t> children_before = children_of_this_process();
    const auto descriptors_before = open_descriptors();

    // A few probes run side by side on their own threads; each thread keeps its own results.
    struct ThreadResults {
        std::vector<milliseconds> durations;
        int wrong_answers = 0;
    };
    std::vector<ThreadResults> results(PROBE_THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < PROBE_THREADS; ++t) {
        threads.emplace_back([&, t] {
            auto& mine = results[static_cast<std::size_t>(t)];
            for (int n = t; n < probe_case.probes; n += PROBE_THREADS) {
                // Every try is timed and counted.
                const bool answer = test::answer_within_tries(probe_case.expected_answer, [&] {
                    const auto started = steady_clock::now();
                    const bool answered = gh_available();
                    mine.durations.push_back(std::chrono::duration_cast<milliseconds>(steady_clock::now() - started));
                    return answered;
                });
                if (answer != probe_case.expected_answer) ++mine.wrong_answers;
            }
        });
    }
    for (auto& thread : threads) thread.join();

    milliseconds slowest{0};
    int probes_run = 0;
    for (const auto& mine : results) {
        EXPECT_EQ(mine.wrong_answers, 0);
        for (const auto duration : mine.durations) {
            slowest = std::max(slowest, duration);
            ++probes_run;
        }
    }
    EXPECT_GE(probes_run, probe_case.probes);
    EXPECT_LE(probes_run, probe_case.probes * test::TRIES_FOR_A_TRUE_ANSWER);
    EXPECT_LT(slowest, PROBE_RETURN_LIMIT) << "the slowest probe took " << slowest.count() << " ms";

    // Every probe really started the fake, and every process it started is gone.
    const std::vector<pid_t> started = recorded_pids(pid_file);
    EXPECT_EQ(static_cast<int>(started.size()), probes_run);
    const pid_t self = ::getpid();
    for (const pid_t pid : started) {
        EXPECT_NE(parent_of(pid), self) << "the fake gh " << pid << " is still a child of this process";
        const std::string command = test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
        EXPECT_FALSE(command.starts_with("/bin/sleep")) << "the fake gh " << pid << " is still running";
    }
    const std::set<pid_t> children_after = children_of_this_process();
    EXPECT_TRUE(
        std::includes(children_before.begin(), children_before.end(), children_after.begin(), children_after.end()))
        << children_after.size() << " children after the probes, " << children_before.size() << " before";

    const auto descriptors_after = open_descriptors();
    EXPECT_EQ(descriptors_after, descriptors_before) << "before:\n"
                                                     << describe(descriptors_before) << "after:\n"
                                                     << describe(descriptors_after);
    std::cout << "[ probes   ] " << probe_case.name << ": " << probes_run << " probes, slowest " << slowest.count()
              << " ms, " << started.size() << " fakes started, " << children_after.size() << " children and "
              << descriptors_after.size() << " descriptors after (" << children_before.size() << " and "
              << descriptors_before.size() << " before)\n";
}

std::string case_name(const ::testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); }

class ProbeHygiene : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeHygiene, ProbesLeaveNoChildNoZombieAndNoDescriptor) {
    expect_probes_leave_no_child_no_zombie_and_no_descriptor(GetParam());
}

INSTANTIATE_TEST_SUITE_P(FakeGh, ProbeHygiene,
                         ::testing::Values(ProbeCase{"hangs_ignoring_term_int_hup",
                                                     "trap '' TERM INT HUP\nexec /bin/sleep 30", 10, false},
                                           ProbeCase{"succeeds", "echo 'gh version 2.46.0'\nexit 0", 10, true},
                                           ProbeCase{"fails", "echo 'broken' >&2\nexit 1", 10, false}),
                         case_name);

// Fifty probes of a gh that never answers, five at a time: ten rounds of the whole grace period.
class ProbeHygieneSlow : public ProbeHygiene {};

TEST_P(ProbeHygieneSlow, ProbesLeaveNoChildNoZombieAndNoDescriptor) {
    expect_probes_leave_no_child_no_zombie_and_no_descriptor(GetParam());
}

INSTANTIATE_TEST_SUITE_P(FakeGh, ProbeHygieneSlow,
                         ::testing::Values(ProbeCase{"hangs", "exec /bin/sleep 30", 50, false}), case_name);

}  // namespace
}  // namespace qor

#endif  // _WIN32
