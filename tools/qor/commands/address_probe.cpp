/*
 * Tries to connect to many addresses in parallel and pairs the answers with the rows they came
 * from, for which the caller must flush once more after the last add.
 */
#include "commands/address_probe.h"

#include <thread>

namespace qor::cli {

std::vector<ProbeAnswer> probe_addresses(std::span<const platform::SocketAddress> addresses,
                                         std::chrono::milliseconds timeout) {
    // Each thread writes only its own element and the vector is not resized while they run, so no
    // lock is needed.
    std::vector<ProbeAnswer> answers(addresses.size(), ProbeAnswer::Silent);
    {
        std::vector<std::jthread> probes;
        probes.reserve(addresses.size());
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            probes.emplace_back([&answers, &addresses, i, timeout] {
                // The connection closes as it goes out of scope; nothing is written to it.
                if (platform::TcpConnection::connect(addresses[i], timeout)) answers[i] = ProbeAnswer::Answered;
            });
        }
    }  // every probe joined
    return answers;
}

void ProbingWindow::add(const AgentRow& row) {
    rows_.push_back(row);
    if (rows_.size() >= PROBES_AT_ONCE) flush();
}

void ProbingWindow::flush() {
    std::vector<platform::SocketAddress> addresses;
    for (const AgentRow& row : rows_)
        if (row.live_address) addresses.push_back(*row.live_address);
    const std::vector<ProbeAnswer> answers = probe_addresses(addresses, timeout_);
    // Only rows with an address were probed, so next moves on those alone: of three rows whose
    // second has none, the third gets answers[1].
    std::size_t next = 0;
    for (const AgentRow& row : rows_) sink_(row, row.live_address ? answers[next++] : ProbeAnswer::NotTried);
    rows_.clear();
}

}  // namespace qor::cli
