// The gh probe: whether the GitHub command-line tool is installed and answers.
#include <thread>

#include <qor/sync_prompt.h>

#include "platform/platform.h"
#include "sync_prompt/gh_probe.h"

namespace qor {

bool gh_available() {
    // All three standard streams on the null device: nothing is read from gh and nothing it
    // prints reaches the caller's streams.
    auto started = platform::ChildProcess::spawn("gh", {"--version"}, platform::StdinMode::NullDevice);
    if (!started) return false;
    platform::ChildProcess child = std::move(started).value();

    // One fixed wait, then one look: a gh that ends sooner still costs the whole grace period,
    // which keeps the probe's cost the same on every machine with gh.
    std::this_thread::sleep_for(GH_PROBE_GRACE_PERIOD);
    auto status = child.try_wait();
    if (status && status.value()) return *status.value() == 0;

    // Still running, or the query failed: end it and collect it, so no child outlives the
    // probe. Neither result changes the answer.
    ignore_result(child.terminate(), "the wait below collects the child either way");
    ignore_result(child.wait(), "the answer is false however the child ended");
    return false;
}

}  // namespace qor
