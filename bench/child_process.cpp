/*
 * Runs other programs as child processes and turns the way they end into plain numbers.
 * run_program chains start_program and wait_for_program; a caller of start_program alone has to do
 * the waiting itself, or the ended child stays a zombie. peak_kib_of puts the measuring program in
 * front of argv, collects the shared standard error in a file and hands that text to peak_kib_in.
 */
#include "child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

extern char** environ;

namespace qor::bench {
namespace {

struct SpawnActions {
    posix_spawn_file_actions_t actions{};
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

Result<pid_t, std::string> start_program(const std::vector<std::string>& argv, int out_fd, int err_fd) {
    SpawnActions files;
    posix_spawn_file_actions_adddup2(&files.actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&files.actions, err_fd, 2);
    // posix_spawn takes pointers to non-const char, so args points into this copy, which must not
    // change before the call. argv needs at least one element, since args[0] is the path.
    std::vector<std::string> texts = argv;
    std::vector<char*> args;
    for (std::string& text : texts) args.push_back(text.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (const int error = posix_spawn(&pid, args[0], &files.actions, nullptr, args.data(), environ))
        return Failure{"cannot start " + texts[0] + ": " + std::strerror(error)};
    return pid;
}

int wait_for_program(pid_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) break;
        // A signal handled here only interrupts the wait, so it starts again.
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by signal 9 gives 137.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 128;
}

double peak_kib_in(std::string_view err) {
    // The last line is the peak; a program's own errors stand before it.
    const std::size_t last = err.find_last_of('\n', err.size() >= 2 ? err.size() - 2 : 0);
    // With "x\n5120\n" the search starts at index 5, before the final newline, finds the one at 1
    // and leaves "5120\n"; strtod stops at the newline.
    const std::string peak(err.substr(last == std::string_view::npos ? 0 : last + 1));
    return std::strtod(peak.c_str(), nullptr);
}

int run_program(const std::vector<std::string>& argv, int err_fd) {
    const UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (null.get() < 0) return -1;
    const Result<pid_t, std::string> pid = start_program(argv, null.get(), err_fd >= 0 ? err_fd : null.get());
    if (!pid) return -1;
    return wait_for_program(pid.value());
}

std::string exit_failure(int status, const char* who) {
    return status == 0 ? std::string() : std::string(who) + " exited with " + std::to_string(status);
}

double peak_kib_of(const std::vector<std::string>& argv, const std::filesystem::path& file) {
    std::vector<std::string> measured = {QOR_PEAK_RSS_RUN_PATH};
    measured.insert(measured.end(), argv.begin(), argv.end());
    {
        // O_TRUNC drops the text of an earlier run on the same file.
        const UniqueFd err(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (err.get() < 0 || run_program(measured, err.get()) != 0) return 0;
    }
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return peak_kib_in(text);
}

}  // namespace qor::bench
