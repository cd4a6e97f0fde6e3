// A stand-in for the GitHub CLI. Built once per behaviour: FAKE_GH_EXIT_CODE is the exit
// code; with FAKE_GH_SLEEP_MS it first sleeps that long (far longer than any caller waits, or
// just beyond the probe's grace period). It prints a
// version line on both output streams, which the caller is meant to discard.
#include "platform/native.h"

#include <cstdio>

#ifndef FAKE_GH_EXIT_CODE
#error "FAKE_GH_EXIT_CODE must be defined"
#endif

int main() {
    std::fputs("gh version 0.0.0 (fake)\n", stdout);
    std::fputs("gh version 0.0.0 (fake, on stderr)\n", stderr);
    std::fflush(stdout);
#ifdef FAKE_GH_SLEEP_MS
    // Bounded, so a test that fails to end it does not leave it behind for long.
    ::Sleep(FAKE_GH_SLEEP_MS);
#endif
    return FAKE_GH_EXIT_CODE;
}
