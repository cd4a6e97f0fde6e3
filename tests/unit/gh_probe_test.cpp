// The gh probe against small fake gh programs on PATH and against the real gh: its answer,
// its fixed grace period, and that no child, zombie or descriptor outlives it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <qor/sync_prompt.h>

#include "support/probe_tries.h"
#include "support/test_support.h"
#include "sync_prompt/gh_probe.h"

namespace qor {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous: the probe must not wait much beyond its grace period, but a loaded machine may
// be slow to start or end a child.
constexpr auto UPPER_BOUND = 3s;
// A failed start costs no grace period; anything near it means the probe slept.
constexpr auto NO_WAIT_BOUND = 400ms;

struct Probe {
    bool answer;
    Clock::duration elapsed;
};

Probe timed_probe() {
    const auto start = Clock::now();
    const bool answer = gh_available();
    return {answer, Clock::now() - start};
}

// A script line that records the shell's pid, which exec keeps for the program it becomes.
std::string record_pid(const std::filesystem::path& file) { return "echo $$ >> '" + file.string() + "'\n"; }

std::vector<pid_t> recorded_pids(const std::filesystem::path& file) {
    std::istringstream lines(test::read_file(file));
    std::vector<pid_t> pids;
    for (pid_t pid = 0; lines >> pid;) pids.push_back(pid);
    return pids;
}

// Gone means neither running nor a zombie: a zombie would still answer kill(pid, 0).
bool process_gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

class GhProbe : public ::testing::Test {
protected:
    test::TempDir scratch;  // outside PATH: pid files and captured output
    test::FakePath path;
    std::filesystem::path pid_file = scratch.path() / "pids";
};

struct EndingCase {
    const char* name;
    const char* script_tail;
    bool answer;
};

TEST_F(GhProbe, AnswersByExitCodeAfterTheWholeGracePeriodAndReapsTheChild) {
    const std::vector<EndingCase> cases = {
        {"prints its version and exits 0", "echo 'gh version 2.46.0 (2024-03-01)'\nexit 0", true},
        {"exits 1", "exit 1", false},
        {"exits 255", "exit 255", false},
        {"killed by a signal", "kill -KILL $$", false},
        {"runs longer than the grace period", "exec /bin/sleep 30", false},
        {"ignores the polite termination signal", "trap '' TERM\nexec /bin/sleep 30", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        path.add_script("gh", record_pid(pid_file) + c.script_tail);

        Probe probe{};
        const auto probe_once = [&] {
            std::filesystem::remove(pid_file);
            probe = timed_probe();
            return probe.answer;
        };
        EXPECT_EQ(test::answer_within_tries(c.answer, probe_once), c.answer);
        EXPECT_GE(probe.elapsed, GH_PROBE_GRACE_PERIOD) << "a quick gh is still looked at only after the wait";
        EXPECT_LT(probe.elapsed, UPPER_BOUND);

        const auto pids = recorded_pids(pid_file);
        ASSERT_EQ(pids.size(), 1u) << "gh did not run";
        EXPECT_TRUE(process_gone(pids[0])) << "child " << pids[0] << " left running or unreaped";
    }
}

TEST_F(GhProbe, AnswersFalseAtOnceWhenGhCannotStart) {
    struct StartCase {
        const char* name;
        void (*prepare)(const std::filesystem::path& dir);
    };
    const std::vector<StartCase> cases = {
        {"no gh on the search path", [](const std::filesystem::path&) {}},
        {"gh not executable",
         [](const std::filesystem::path& dir) {
             test::write_file(dir / "gh", "#!/bin/sh\nexit 0\n");
             std::filesystem::permissions(dir / "gh",
                                          std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
         }},
        {"gh is a directory", [](const std::filesystem::path& dir) { std::filesystem::create_directory(dir / "gh"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(path.dir() / "gh");
        c.prepare(path.dir());
        const Probe probe = timed_probe();
        EXPECT_FALSE(probe.answer);
        EXPECT_LT(probe.elapsed, NO_WAIT_BOUND) << "a failed start must not cost the grace period";
    }
}

// Points the process's own standard streams at files for as long as it lives: input at a file
// with a line in it, output and errors at a capture file.
class RedirectedStdStreams {
public:
    RedirectedStdStreams(const std::filesystem::path& input, const std::filesystem::path& capture) {
        std::fflush(nullptr);
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) saved_[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        const int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ok_ = in >= 0 && out >= 0 && saved_[0] >= 0 && saved_[1] >= 0 && saved_[2] >= 0 &&
              ::dup2(in, STDIN_FILENO) >= 0 && ::dup2(out, STDOUT_FILENO) >= 0 && ::dup2(out, STDERR_FILENO) >= 0;
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
    }
    RedirectedStdStreams(const RedirectedStdStreams&) = delete;
    RedirectedStdStreams& operator=(const RedirectedStdStreams&) = delete;
    ~RedirectedStdStreams() {
        std::fflush(nullptr);
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
            if (saved_[fd] < 0) continue;
            ::dup2(saved_[fd], fd);
            ::close(saved_[fd]);
        }
    }
    bool ok() const noexcept { return ok_; }

private:
    int saved_[3] = {-1, -1, -1};
    bool ok_ = false;
};

TEST_F(GhProbe, GhNeitherReadsTheCallersInputNorWritesToItsOutput) {
    const auto input = scratch.path() / "input";
    const auto capture = scratch.path() / "captured";
    test::write_file(input, "a line gh must not see\n");
    // Exits 0 only when its input is empty, after writing to both output streams.
    path.add_script("gh",
                    "echo 'gh version 2.46.0' \necho 'a warning' >&2\n"
                    "if read line; then exit 1; fi\nexit 0");

    bool answer = false;
    {
        RedirectedStdStreams redirected(input, capture);
        ASSERT_TRUE(redirected.ok());
        answer = test::true_within_tries(gh_available);
    }
    EXPECT_TRUE(answer) << "gh saw the caller's standard input";
    EXPECT_EQ(test::read_file(capture), "") << "gh's output reached the caller's streams";
}

TEST_F(GhProbe, LeavesNoDescriptorBehind) {
    const std::size_t before = open_descriptors();
    path.add_script("gh", "exit 0");
    EXPECT_TRUE(test::true_within_tries(gh_available));
    path.add_script("gh", "exec /bin/sleep 30");
    EXPECT_FALSE(gh_available());
    std::filesystem::remove(path.dir() / "gh");
    EXPECT_FALSE(gh_available());
    EXPECT_EQ(open_descriptors(), before);
}

// Ignoring SIGCHLD makes the system reap children itself, so the probe's status query fails.
class IgnoredChildSignal {
public:
    IgnoredChildSignal() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ok_ = ::sigaction(SIGCHLD, &ignore, &saved_) == 0;
    }
    IgnoredChildSignal(const IgnoredChildSignal&) = delete;
    IgnoredChildSignal& operator=(const IgnoredChildSignal&) = delete;
    ~IgnoredChildSignal() {
        if (ok_) ::sigaction(SIGCHLD, &saved_, nullptr);
    }
    bool ok() const noexcept { return ok_; }

private:
    struct sigaction saved_ {};
    bool ok_ = false;
};

TEST_F(GhProbe, AFailedStatusQueryAnswersFalse) {
    path.add_script("gh", "exit 0");
    IgnoredChildSignal ignored;
    ASSERT_TRUE(ignored.ok());
    const Probe probe = timed_probe();
    EXPECT_FALSE(probe.answer) << "a status that could not be read is no success";
    EXPECT_LT(probe.elapsed, UPPER_BOUND);
}

TEST_F(GhProbe, ConcurrentProbesAreIndependent) {
    path.add_script("gh", record_pid(pid_file) + "exit 0");
    const bool all_answered = test::true_within_tries([&] {
        std::filesystem::remove(pid_file);
        std::vector<std::future<bool>> probes;
        for (int i = 0; i < 4; ++i) probes.push_back(std::async(std::launch::async, gh_available));
        bool all_true = true;
        for (auto& probe : probes) all_true = probe.get() && all_true;
        return all_true;
    });
    EXPECT_TRUE(all_answered);
    const auto pids = recorded_pids(pid_file);
    EXPECT_EQ(pids.size(), 4u);
    for (const pid_t pid : pids) EXPECT_TRUE(process_gone(pid)) << pid;
}

TEST(GhProbeRealGh, FindsTheInstalledGhThroughTheSearchPath) {
    if (!std::filesystem::exists("/usr/bin/gh")) GTEST_SKIP() << "/usr/bin/gh is not installed";
    EXPECT_TRUE(test::true_within_tries(gh_available));
}

}  // namespace
}  // namespace qor
