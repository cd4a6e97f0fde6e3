// Child processes and process liveness on Windows, with real children: the fake gh.exe
// variants and the helper program built beside this test.
#include <gtest/gtest.h>

#include <thread>

#include <qor/sync_prompt.h>

#include "platform/platform.h"
#include "support/probe_tries.h"
#include "windows_test_support.h"

namespace qor {
namespace {

using platform::ChildProcess;
using platform::StdinMode;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Serves both as the sleep in run_like_probe and as the yardstick for gh_available(): with a gh on
// PATH the probe must take at least this long, without one it must take less.
constexpr auto GRACE_PERIOD = 500ms;

// What a probe-style run of a child came to: its exit code, or that it was still running at
// the end of the grace period and had to be terminated.
struct ProbeRun {
    // Stays empty both for a child that had to be terminated and for one that never started;
    // terminated tells the two apart.
    std::optional<int> exit_code;
    bool terminated = false;
    bool ended_when_done = false;
    Clock::duration took{};
};

// Drives the child the way the gh probe does: start, one fixed wait, one look without
// waiting, and termination plus a blocking wait when it is still running.
ProbeRun run_like_probe(const std::string& program, const std::vector<std::string>& args) {
    ProbeRun run;
    const auto started = Clock::now();
    auto child = ChildProcess::spawn(program, args, StdinMode::NullDevice);
    EXPECT_TRUE(child) << child.error().message();
    // A failed start returns the defaults, with took at zero, so the caller's lower time bound
    // fails as well.
    if (!child) return run;
    // Opened while the child is still held, because a pid is sure to mean this process only as
    // long as its process object exists.
    const test::ProcessWatch watch(child.value().pid());
    EXPECT_TRUE(watch.watching());
    // The sleep is not cut short when the child ends early, which is why even the variants that
    // exit at once are expected to take 500 ms or more.
    std::this_thread::sleep_for(GRACE_PERIOD);
    auto status = child.value().try_wait();
    EXPECT_TRUE(status) << status.error().message();
    // Two questions in one: whether the look itself worked, and whether it found an exit code. A
    // failed look also goes to the termination branch, so no child is left running.
    if (status && status.value()) {
        run.exit_code = *status.value();
    } else {
        run.terminated = true;
        EXPECT_TRUE(child.value().terminate());
        // Windows may still be ending a process when the request to terminate it returns. Without
        // this wait, ended_when_done could be read too early.
        auto ended = child.value().wait();
        EXPECT_TRUE(ended) << ended.error().message();
    }
    run.took = Clock::now() - started;
    // Read before child goes out of scope, so a true value is owed to the steps above and not to
    // the destructor of ChildProcess.
    run.ended_when_done = watch.ended();
    return run;
}

TEST(WinChildProbe, ReportsExitCodesAndEndsAHangingChild) {
    struct Case {
        const char* variant;
        std::optional<int> exit_code;
    };
    for (const Case& c : {Case{"ok", 0}, Case{"fails", 1}, Case{"hangs", std::nullopt}}) {
        SCOPED_TRACE(c.variant);
        test::FakeGh gh(c.variant);
        // A child that ends at once can still miss the grace period under load.
        ProbeRun run;
        // The answer is whether the child ended by itself. Each try overwrites run, so the checks
        // below see the last try only.
        test::answer_within_tries(c.exit_code.has_value(), [&] {
            run = run_like_probe("gh", {"--version"});
            return !run.terminated;
        });
        EXPECT_EQ(run.exit_code, c.exit_code);
        EXPECT_EQ(run.terminated, !c.exit_code.has_value());
        EXPECT_GE(run.took, GRACE_PERIOD);
        EXPECT_LT(run.took, 5s) << "only the grace period and the termination are waited for";
        EXPECT_TRUE(run.ended_when_done) << "the child is gone when the run ends";
    }
}

// The library's own probe against the same stand-ins.
TEST(WinGhProbe, TrueOnlyForAGhThatSucceedsInTime) {
    struct Case {
        const char* variant;
        bool available;
    };
    for (const Case& c : {Case{"ok", true}, Case{"fails", false}, Case{"hangs", false}}) {
        SCOPED_TRACE(c.variant);
        test::FakeGh gh(c.variant);
        // Set anew by each try, so the time bounds below apply to one call of gh_available() and
        // not to the sum of the tries.
        Clock::duration took{};
        const bool available = test::answer_within_tries(c.available, [&] {
            const auto started = Clock::now();
            const bool answered = gh_available();
            took = Clock::now() - started;
            return answered;
        });
        EXPECT_EQ(available, c.available);
        if (available != c.available) {
            // The probe hides why; a start of the same program says whether it starts at all.
            auto child = ChildProcess::spawn("gh", {"--version"}, StdinMode::NullDevice);
            ADD_FAILURE() << "after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                          << " ms; a direct start " << (child ? "works" : "fails: " + child.error().message());
        }
        EXPECT_GE(took, GRACE_PERIOD);
        EXPECT_LT(took, 5s);
    }
    // PATH is replaced as a whole by one empty directory, so a gh installed on the machine cannot
    // be found either.
    test::TempDir empty;
    test::ScopedEnv path("PATH", test::narrow(empty.path().native()));
    const auto started = Clock::now();
    EXPECT_FALSE(gh_available());
    EXPECT_LT(Clock::now() - started, GRACE_PERIOD) << "no gh: no wait";
}

TEST(WinChildProbe, MissingProgramFailsAtOnce) {
    // Leaves PATH with one real directory that holds nothing but gh.exe, so the search has a place
    // to look and still finds no match.
    test::FakeGh gh("ok");
    const auto started = Clock::now();
    auto child = ChildProcess::spawn("no-such-program", {"--version"}, StdinMode::NullDevice);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().value(), ERROR_FILE_NOT_FOUND);
    EXPECT_LT(Clock::now() - started, GRACE_PERIOD);
}

// CreateProcessW's own search would take a gh.exe from the current directory before PATH.
TEST(WinChildProbe, IgnoresAProgramInTheCurrentDirectory) {
    test::TempDir planted;
    // The succeeding variant is planted, so a search that looked in the current directory would
    // start it without trouble and the test would notice.
    std::filesystem::copy_file(test::executable_dir() / "fake_gh_ok.exe", planted.path() / "gh.exe");
    test::TempDir empty;
    test::ScopedEnv path("PATH", test::narrow(empty.path().native()));
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(planted.path());
    auto child = ChildProcess::spawn("gh", {"--version"}, StdinMode::NullDevice);
    // The current directory belongs to the whole process, and Windows does not remove a directory
    // that is in use as one. It is put back before the check and before planted is destroyed.
    std::filesystem::current_path(previous);
    EXPECT_FALSE(child) << "gh.exe in the current directory was started";
}

TEST(WinChildProbe, FindsTheProgramInALaterOrQuotedPathEntry) {
    // The exit code tells which copy was started: 1 for this one, 0 for the one in the directory
    // with the semicolon.
    test::FakeGh gh("fails");
    test::TempDir empty;
    const auto with_semicolon = empty.path() / "semi;colon";
    std::filesystem::create_directory(with_semicolon);
    std::filesystem::copy_file(test::executable_dir() / "fake_gh_ok.exe", with_semicolon / "gh.exe");
    struct Case {
        std::string path;
        int exit_code;
    };
    const std::string empty_dir = test::narrow(empty.path().native());
    // The first case passes a quoted directory without gh.exe and an empty entry before it reaches
    // the failing copy, giving 1. In the second, the quotes keep "semi;colon" together as one
    // directory, giving 0. In the third, the same text splits at the semicolon, neither half leads
    // to a gh.exe, and the search goes on to the failing copy, giving 1.
    const Case cases[] = {
        {"\"" + empty_dir + "\";;" + test::narrow(gh.dir().native()), 1},
        {"\"" + test::narrow(with_semicolon.native()) + "\";" + test::narrow(gh.dir().native()), 0},
        {empty_dir + "\\semi;colon;" + test::narrow(gh.dir().native()), 1},  // unquoted: two entries
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        test::ScopedEnv path("PATH", c.path);
        auto child = ChildProcess::spawn("gh", {"--version"}, StdinMode::NullDevice);
        ASSERT_TRUE(child) << child.error().message();
        auto code = child.value().wait();
        ASSERT_TRUE(code);
        EXPECT_EQ(code.value(), c.exit_code);
    }
}

// The helper program on PATH under its own name.
class WinChildHelper : public ::testing::Test {
protected:
    WinChildHelper() : path_("PATH", test::narrow(test::executable_dir().native())) {}

    // Gives -1 when the child could not be started or waited for. The checks are EXPECT and not
    // ASSERT because a fatal assertion can only return from a void function.
    int run(const std::vector<std::string>& args, StdinMode stdin_mode = StdinMode::NullDevice) {
        auto child = ChildProcess::spawn("child_helper", args, stdin_mode);
        EXPECT_TRUE(child) << child.error().message();
        if (!child) return -1;
        auto code = child.value().wait();
        EXPECT_TRUE(code) << code.error().message();
        return code ? code.value() : -1;
    }

    test::TempDir dir_;

private:
    test::ScopedEnv path_;
};

TEST_F(WinChildHelper, ArgumentsArriveUnchanged) {
    // Backslashes are literal on a Windows command line unless a quote follows them. The last but
    // one argument needs quotes for its space, so its final backslash must be doubled or it would
    // escape the closing quote. The empty argument vanishes unless it is written as a pair of
    // quotes.
    const std::vector<std::string> args = {"plain",
                                           "with space",
                                           "",
                                           "quote\"inside",
                                           "\"",
                                           "trailing\\",
                                           "two\\\\",
                                           "back\\\\\"quote",
                                           "tab\there",
                                           "new\nline",
                                           "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9d\x84\x9e",
                                           "a\\b c\\",
                                           "--version"};
    const auto out = dir_.path() / "args.bin";
    std::vector<std::string> command = {"args", test::narrow(out.native())};
    command.insert(command.end(), args.begin(), args.end());
    ASSERT_EQ(run(command), 0);
    std::string expected;
    // A zero byte after each argument keeps the boundaries visible: the empty one shows up as a
    // zero of its own, and a split or joined argument changes the bytes.
    for (const auto& arg : args) expected += arg + '\0';
    EXPECT_EQ(test::read_file(out), expected);
}

TEST_F(WinChildHelper, RefusesWhatACommandLineCannotCarry) {
    // The length is given because the literal would otherwise end at the zero byte. A command line
    // ends there too, so the child would get "a" alone.
    EXPECT_FALSE(ChildProcess::spawn("child_helper", {std::string("a\0b", 3)}, StdinMode::NullDevice));
    // The byte 0xFF occurs nowhere in valid UTF-8, so this argument has no UTF-16 form to pass on.
    EXPECT_FALSE(ChildProcess::spawn("child_helper", {"\xff"}, StdinMode::NullDevice));
    // The program name is parsed without any escape for a quote, unlike the arguments after it.
    EXPECT_FALSE(ChildProcess::spawn("child\"helper", {}, StdinMode::NullDevice));
    EXPECT_FALSE(ChildProcess::spawn("", {}, StdinMode::NullDevice));
}

// Points this process's standard input at a file holding "ping" for the object's lifetime.
class ScopedStdin {
public:
    explicit ScopedStdin(const std::filesystem::path& file) : saved_(::GetStdHandle(STD_INPUT_HANDLE)) {
        // Without security attributes the handle is not inheritable, so the file gets to the child
        // only if StdinMode::Inherit arranges it.
        handle_ = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(handle_, INVALID_HANDLE_VALUE);
        ::SetStdHandle(STD_INPUT_HANDLE, handle_);
    }
    ScopedStdin(const ScopedStdin&) = delete;
    ScopedStdin& operator=(const ScopedStdin&) = delete;
    ~ScopedStdin() {
        ::SetStdHandle(STD_INPUT_HANDLE, saved_);
        // By now the saved handle is back in place, so standard input never refers to a closed
        // handle. The saved one is only borrowed and is not closed.
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    }

private:
    HANDLE saved_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TEST_F(WinChildHelper, StandardInputIsTheNullDeviceOrInherited) {
    const auto input = dir_.path() / "input.txt";
    test::write_file(input, "ping");
    ScopedStdin stdin_from(input);
    // This run comes first because an inherited file handle shares its position with this process:
    // a child that reads "ping" leaves the file at its end for whoever reads next.
    EXPECT_EQ(run({"stdin"}, StdinMode::NullDevice), 2) << "the null device reads as end of input";
    EXPECT_EQ(run({"stdin"}, StdinMode::Inherit), 0);
}

TEST_F(WinChildHelper, InheritsNoOtherHandle) {
    const auto file = dir_.path() / "secret.txt";
    test::write_file(file, "x");
    // TRUE marks the handle as inheritable, so it would reach any child started with plain handle
    // inheritance.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, &inheritable, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    // An inherited handle has the same number in the child, so its value as decimal text is enough
    // to point at it there.
    const auto value = std::to_string(reinterpret_cast<std::uintptr_t>(handle));
    EXPECT_EQ(run({"handle", value, test::narrow(file.native())}), 0) << "an inheritable handle reached the child";
    ::CloseHandle(handle);
}

// Output of the child must not reach this process's standard streams, even when they are
// inheritable files.
TEST(WinChildOutput, GoesToTheNullDevice) {
    test::TempDir dir;
    const auto capture = dir.path() / "captured.txt";
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE file = ::CreateFileW(capture.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const HANDLE saved_out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE saved_err = ::GetStdHandle(STD_ERROR_HANDLE);
    ::SetStdHandle(STD_OUTPUT_HANDLE, file);
    ::SetStdHandle(STD_ERROR_HANDLE, file);
    // Filled inside the block and checked only after the standard handles are restored. A fatal
    // assertion in between would return early and leave this process writing to the capture file.
    std::optional<int> code;
    {
        test::FakeGh gh("ok");
        auto child = ChildProcess::spawn("gh", {"--version"}, StdinMode::NullDevice);
        if (child) {
            auto ended = child.value().wait();
            if (ended) code = ended.value();
        }
    }
    ::SetStdHandle(STD_OUTPUT_HANDLE, saved_out);
    ::SetStdHandle(STD_ERROR_HANDLE, saved_err);
    ::CloseHandle(file);
    // Shows that the child really ran to its end; without that, an empty capture file would prove
    // nothing.
    EXPECT_EQ(code, 0);
    EXPECT_EQ(test::read_file(capture), "");
}

TEST(WinChildLifetime, AnEndedChildIsReapedOnce) {
    test::FakeGh gh("fails");
    auto child = ChildProcess::spawn("gh", {"--version"}, StdinMode::NullDevice);
    ASSERT_TRUE(child);
    auto code = child.value().wait();
    ASSERT_TRUE(code);
    EXPECT_EQ(code.value(), 1);
    // The wait above has used up the child, so all three calls must report that there is none, and
    // not repeat the old exit code or act on a pid that may since belong to another process.
    EXPECT_EQ(child.value().try_wait().error(), std::errc::no_child_process);
    EXPECT_EQ(child.value().wait().error(), std::errc::no_child_process);
    EXPECT_EQ(child.value().terminate().error(), std::errc::no_child_process);
}

TEST(WinChildLifetime, TerminatingAnEndedButUnreapedChildSucceeds) {
    test::FakeGh gh("ok");
    auto child = ChildProcess::spawn("gh", {"--version"}, StdinMode::NullDevice);
    ASSERT_TRUE(child);
    // A separate handle lets the test wait for the end without going through child, which
    // therefore still has its exit code to collect.
    const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, child.value().pid());
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(::WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
    ::CloseHandle(process);
    // TerminateProcess refuses a process that has already exited, so terminate() has to treat that
    // case as success.
    EXPECT_TRUE(child.value().terminate());
    auto code = child.value().wait();
    ASSERT_TRUE(code);
    EXPECT_EQ(code.value(), 0) << "the child's own exit code, not the termination's";
}

TEST(WinChildLifetime, DestructorAndMoveAssignmentEndRunningChildren) {
    test::FakeGh gh("hangs");
    std::uint32_t first_pid = 0;
    std::uint32_t second_pid = 0;
    // Declared outside the block so that the watches outlive both children and can still be asked
    // after the destructors have run.
    std::optional<test::ProcessWatch> first_watch;
    std::optional<test::ProcessWatch> second_watch;
    {
        auto first = ChildProcess::spawn("gh", {}, StdinMode::NullDevice);
        auto second = ChildProcess::spawn("gh", {}, StdinMode::NullDevice);
        ASSERT_TRUE(first && second);
        first_pid = first.value().pid();
        second_pid = second.value().pid();
        first_watch.emplace(first_pid);
        second_watch.emplace(second_pid);
        auto status = first.value().try_wait();
        ASSERT_TRUE(status);
        EXPECT_FALSE(status.value()) << "still running";
        EXPECT_TRUE(platform::process_alive(first_pid));

        first.value() = std::move(second).value();
        // ended() looks without waiting, so the assignment may not return until the old child is
        // gone. The other child only changes owner and must keep running.
        EXPECT_TRUE(first_watch->ended()) << "move assignment ends the child it held";
        EXPECT_FALSE(second_watch->ended());
        EXPECT_EQ(first.value().pid(), second_pid);
    }
    // After the move, first held this child, so it is the destructor of first that is tested here.
    EXPECT_TRUE(second_watch->ended()) << "the destructor ends the child";
}

TEST(WinProcessAlive, KnowsItselfAnEndedChildAndPidZero) {
    EXPECT_TRUE(platform::process_alive(platform::current_pid()));
    EXPECT_EQ(platform::current_pid(), ::GetCurrentProcessId());
    EXPECT_FALSE(platform::process_alive(0));

    test::FakeGh gh("ok");
    auto child = ChildProcess::spawn("gh", {"--version"}, StdinMode::NullDevice);
    ASSERT_TRUE(child);
    const std::uint32_t pid = child.value().pid();
    EXPECT_NE(pid, 0u);
    ASSERT_TRUE(child.value().wait());
    // A process object lasts until its last handle is closed, and another program may hold one for
    // a moment, so the answer is polled for up to 5 s.
    EXPECT_TRUE(test::becomes_not_alive(pid, 5s)) << "an ended child whose handles are closed is not alive";
}

}  // namespace
}  // namespace qor
