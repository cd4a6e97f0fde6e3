// Every CPU kept busy while the object lives: stress-ng with one CPU worker per CPU, started
// as a child of this process and ended (SIGTERM, then reaped) when the object goes. stress-ng
// is also told to stop by itself after a time limit, so a test that dies cannot leave it
// running. POSIX only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>

#include <qor/result.h>

namespace qor::test {

class CpuSaturation {
public:
    // Starts stress-ng --cpu cpus, found through PATH, and gives its workers a moment to
    // start. Fails with a text when stress-ng cannot be started (scripts/install-deps stress
    // installs it) or ends at once.
    static Result<CpuSaturation, std::string> start(int cpus, std::chrono::seconds time_limit);

    CpuSaturation(CpuSaturation&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    CpuSaturation& operator=(CpuSaturation&& other) noexcept {
        if (this != &other) {
            stop();
            pid_ = std::exchange(other.pid_, -1);
        }
        return *this;
    }
    CpuSaturation(const CpuSaturation&) = delete;
    CpuSaturation& operator=(const CpuSaturation&) = delete;
    ~CpuSaturation() { stop(); }

private:
    explicit CpuSaturation(pid_t pid) noexcept : pid_(pid) {}
    void stop() noexcept;

    pid_t pid_ = -1;
};

// The number of CPUs this process may run on, as nproc counts them.
int usable_cpus();

}  // namespace qor::test
