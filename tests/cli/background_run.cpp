/*
 * Starts a child with posix_spawn, its three standard streams tied to files, and later turns its
 * end into a QorRun. The constructor writes the input file, spawns the child and stores its pid in
 * process_, which the other methods use to reach it. A successful wait reaps the child and sets
 * process_ back to -1; from then on signals go nowhere and the destructor has nothing to kill.
 */
#include "cli/background_run.h"
#include "cli/qor_runner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/native.h"
#include "support/test_support.h"

namespace qor::test {
namespace {

// Cleans up posix_spawn's file actions on every path.
struct FileActions {
    posix_spawn_file_actions_t actions{};
    FileActions() { posix_spawn_file_actions_init(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// Folds a wait status into one number as shells do: an exit code stays as it is, and death by
// SIGKILL (9) gives 128 + 9 = 137.
int decode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

BackgroundRun::BackgroundRun(const std::string& program, const std::vector<std::string>& args, const Environment& env,
                             std::string_view input, ConsoleGroup /*group*/) {
    // The streams go through files in a directory of their own, so no pipe can fill up.
    const std::string in_path = (io_.path() / "stdin").string();
    // Written in full before the spawn, so the child finds all its input and then end of file.
    write_file(in_path, input);
    FileActions files;
    posix_spawn_file_actions_addopen(&files.actions, 0, in_path.c_str(), O_RDONLY, 0);
    const std::string out_path = (io_.path() / "stdout").string();
    const std::string err_path = (io_.path() / "stderr").string();
    posix_spawn_file_actions_addopen(&files.actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files.actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::vector<std::string> argv_text{program};
    // The strings must all be in place before their pointers are taken below, since growing the
    // vector would move them.
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns the error number itself instead of setting errno. On failure process_
    // stays -1.
    if (const int error = posix_spawn(&pid, program.c_str(), &files.actions, nullptr, argv.data(), envp.data())) {
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(error);
        return;
    }
    process_ = pid;
    pid_ = static_cast<std::uint32_t>(pid);
}

BackgroundRun::~BackgroundRun() {
    if (process_ == -1) return;
    const auto pid = static_cast<pid_t>(process_);
    ::kill(pid, SIGKILL);
    platform::retry_on_eintr([&] { return ::waitpid(pid, nullptr, 0); });
}

std::string BackgroundRun::output_so_far() const { return read_file(io_.path() / "stdout"); }

void BackgroundRun::signal(int signal_number) const {
    // The check matters beyond a missing child: kill with pid -1 would signal every process this
    // one may signal.
    if (process_ != -1) ::kill(static_cast<pid_t>(process_), signal_number);
}

bool BackgroundRun::interrupt() const { return process_ != -1 && ::kill(static_cast<pid_t>(process_), SIGINT) == 0; }

QorRun BackgroundRun::wait(std::chrono::milliseconds limit) {
    QorRun run;
    if (process_ == -1) return run;
    const auto pid = static_cast<pid_t>(process_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        // With WNOHANG, 0 means still running; that and EINTR both fall through to the deadline
        // check.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) {
            ADD_FAILURE() << "cannot wait for the child: " << std::strerror(errno);
            return run;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            // A child that ended just before the kill still reports its own status here.
            platform::retry_on_eintr([&] { return ::waitpid(pid, &status, 0); });
            ADD_FAILURE() << "the child did not end within " << limit.count() << " ms";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Once reaped, the pid may be reused by an unrelated process, so it is forgotten at once.
    process_ = -1;
    run.status = decode(status);
    run.out = read_file(io_.path() / "stdout");
    run.err = without_symbolizer_lines(read_file(io_.path() / "stderr"));
    return run;
}

}  // namespace qor::test
