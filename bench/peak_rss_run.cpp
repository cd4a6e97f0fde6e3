// Runs a program and reports its peak resident set: qor_peak_rss_run PROGRAM ARGS... runs
// PROGRAM as a child, with the same standard streams, and when it ends writes its ru_maxrss
// (KiB) as one decimal line on standard error, exiting with its exit status.
//
// Why a process between the benchmark and the program: Linux counts into a process's
// ru_maxrss the peak of the memory it leaves at exec, so a program started straight from the
// benchmark would report at least the benchmark's own peak. This small process is what it
// leaves instead.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: qor_peak_rss_run PROGRAM ARGS...\n");
        return 2;
    }
    const pid_t child = fork();
    if (child < 0) return 126;
    if (child == 0) {
        execv(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) return 126;
    }
    std::fprintf(stderr, "%ld\n", usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
}
