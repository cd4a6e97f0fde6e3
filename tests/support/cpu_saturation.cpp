/*
 * Spawns stress-ng as a child process and ties its life to a move-only owner that holds the pid.
 * Starting hands out that owner only if the child still runs after a warm-up pause; otherwise the
 * caller gets an error text. A pid of -1 marks an owner with nothing left to signal or reap.
 */
#include "support/cpu_saturation.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace qor::test {

namespace {

// How long stress-ng's workers get to start before the load begins.
constexpr auto WARM_UP = std::chrono::seconds(1);

// Gives the pid once the child is reaped, or 0 under WNOHANG while it still runs; a signal only
// restarts the wait.
pid_t wait_for(pid_t pid, int* status, int options) {
    pid_t result = 0;
    while ((result = ::waitpid(pid, status, options)) < 0 && errno == EINTR) {
    }
    return result;
}

}  // namespace

Result<CpuSaturation, std::string> CpuSaturation::start(int cpus, std::chrono::seconds time_limit) {
    std::vector<std::string> args = {
        "stress-ng", "--cpu", std::to_string(cpus), "--timeout", std::to_string(time_limit.count()) + "s", "--quiet"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int error = ::posix_spawnp(&pid, "stress-ng", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return Failure{"cannot start stress-ng (scripts/install-deps stress): " + std::string(std::strerror(error))};
    CpuSaturation saturation(pid);
    std::this_thread::sleep_for(WARM_UP);
    int status = 0;
    if (wait_for(pid, &status, WNOHANG) == pid) {
        // Already reaped, so the number may pass to another process; stop() must not signal it.
        saturation.pid_ = -1;
        return Failure{std::string("stress-ng ended at once (is it installed? scripts/install-deps stress)")};
    }
    return saturation;
}

void CpuSaturation::stop() noexcept {
    // kill() with 0 or -1 would reach a whole process group or nearly every process.
    if (pid_ <= 0) return;
    // SIGTERM rather than SIGKILL: stress-ng then ends its workers too.
    ::kill(pid_, SIGTERM);
    wait_for(pid_, nullptr, 0);
    pid_ = -1;
}

int usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask comes first because it can be smaller than the machine: pinned to 2 of 8
    // CPUs, this gives 2.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

}  // namespace qor::test
