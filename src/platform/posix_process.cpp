// POSIX side of platform.h's environment and processes: this process's variables and id,
// and the children it starts with posix_spawn.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "base/utf8.h"
#include "platform/native.h"
#include "platform/platform.h"

// Reads and changes this process's environment, and starts, polls, kills and reaps child
// processes. A child's pid sits in native_ from spawn until it is reaped; a negative value there
// means no child is left to wait for or signal, and the methods check it first. spawn passes on
// the environment as it stands at that moment, so an earlier set_env reaches the child. Statuses
// collected by wait and try_wait go through decode_status, their failures through query_failed.
extern char** environ;

namespace qor::platform {
namespace {

// The system calls take C strings, which end at the first NUL: text holding one would be cut short
// silently, so callers refuse it instead.
bool contains_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

// ---------------------------------------------------------------------------------------
// Environment

std::optional<EnvValue> get_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // A variable set to nothing gives an empty text, unlike an unset one. Text that is not valid
    // UTF-8 is still returned, with only the flag cleared.
    EnvValue result{value, true};
    result.valid_unicode = is_valid_utf8(result.text);
    return result;
}

Result<void, std::error_code> set_env(const char* name, std::string_view value) {
    if (contains_nul(value)) return std::make_error_code(std::errc::invalid_argument);
    // A string_view need not end in a NUL, which setenv relies on, hence the copy.
    const std::string owned(value);
    if (::setenv(name, owned.c_str(), 1) != 0) return last_error();
    return {};
}

Result<void, std::error_code> unset_env(const char* name) {
    if (::unsetenv(name) != 0) return last_error();
    return {};
}

HomeRules home_rules() { return HomeRules::Posix; }

// ---------------------------------------------------------------------------------------
// Processes

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

bool process_alive(std::uint32_t pid) {
    // pid 0 and values beyond pid_t would name a process group or every process.
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
    // Signal 0 delivers nothing and only checks the target; EPERM means it exists but may not be
    // signalled. A child that has exited but is not yet reaped still counts as alive.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

namespace {

// Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137. A child
// that itself exits with 137 looks the same.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Cleans up posix_spawn's attribute objects on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    // Each flag is set only after its init succeeded, since destroying an uninitialised object is
    // undefined.
    bool actions_ready = false;
    bool attributes_ready = false;
    ~SpawnSetup() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attributes_ready) posix_spawnattr_destroy(&attributes);
    }
};

}  // namespace

Result<ChildProcess, std::error_code> ChildProcess::spawn(const std::string& program,
                                                          const std::vector<std::string>& args, StdinMode stdin_mode) {
    if (contains_nul(program)) return Failure{std::make_error_code(std::errc::invalid_argument)};
    std::vector<std::string> owned_args;
    owned_args.reserve(args.size() + 1);
    owned_args.push_back(program);
    for (const auto& arg : args) {
        if (contains_nul(arg)) return Failure{std::make_error_code(std::errc::invalid_argument)};
        owned_args.push_back(arg);
    }
    std::vector<char*> argv;
    // argv points into the strings of owned_args, so that vector must be complete before this loop
    // and outlive the spawn call.
    for (auto& arg : owned_args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    SpawnSetup setup;
    // The posix_spawn family returns its error number rather than setting errno, so the number is
    // passed on explicitly.
    if (int error = posix_spawn_file_actions_init(&setup.actions)) return Failure{last_error(error)};
    setup.actions_ready = true;
    if (int error = posix_spawnattr_init(&setup.attributes)) return Failure{last_error(error)};
    setup.attributes_ready = true;

    if (stdin_mode == StdinMode::NullDevice) {
        if (int error = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0))
            return Failure{last_error(error)};
    }
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        if (int error = posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", O_WRONLY, 0))
            return Failure{last_error(error)};
    }
    // The child starts with no blocked signals and default dispositions for the ones a caller
    // may have set to ignore (a process that ignores SIGPIPE must not pass that on).
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    // Without these flags the mask and the default set stored above would be ignored.
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    if (int error = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ))
        return Failure{last_error(error)};
    ChildProcess child(static_cast<std::intptr_t>(pid));
    child.pid_ = static_cast<std::uint32_t>(pid);
    return child;
}

void ChildProcess::release() noexcept {
    if (native_ < 0) return;
    const auto pid = static_cast<pid_t>(native_);
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so this wait is for the child's end; skipping it would leave a
    // zombie.
    retry_on_eintr([&] { return ::waitpid(pid, nullptr, 0); });
    native_ = -1;
}

Result<std::optional<int>, std::error_code> ChildProcess::try_wait() {
    if (native_ < 0) return Failure{std::make_error_code(std::errc::no_child_process)};
    int status = 0;
    const pid_t result = retry_on_eintr([&] { return ::waitpid(static_cast<pid_t>(native_), &status, WNOHANG); });
    if (result < 0) return Failure{query_failed()};
    // With WNOHANG, 0 means the child is still running; native_ stays, so the caller can ask
    // again.
    if (result == 0) return std::optional<int>{};
    // Once reaped, the pid may be given to another process, so it must not be signalled again.
    native_ = -1;
    return std::optional<int>{decode_status(status)};
}

// Only sends the signal: the child still has to be reaped by wait, try_wait or release.
Result<void, std::error_code> ChildProcess::terminate() {
    if (native_ < 0) return std::make_error_code(std::errc::no_child_process);
    if (::kill(static_cast<pid_t>(native_), SIGKILL) != 0) return last_error();
    return {};
}

Result<int, std::error_code> ChildProcess::wait() {
    if (native_ < 0) return Failure{std::make_error_code(std::errc::no_child_process)};
    int status = 0;
    const pid_t result = retry_on_eintr([&] { return ::waitpid(static_cast<pid_t>(native_), &status, 0); });
    if (result < 0) return Failure{query_failed()};
    native_ = -1;
    return decode_status(status);
}

std::error_code ChildProcess::query_failed() noexcept {
    const std::error_code error = last_error();
    // ECHILD: someone else reaped the child (SIGCHLD ignored, say), so its pid may already
    // name an unrelated process; forget it rather than ever signal it.
    if (error.value() == ECHILD) native_ = -1;
    return error;
}

}  // namespace qor::platform
