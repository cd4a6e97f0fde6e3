#include "commands/prune_rule.h"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "commands/address_probe.h"
#include "inspection/home_inspection.h"

namespace qor::cli {
namespace {

// Why a send never connects for row; nothing when it would, to its live address.
std::optional<KeptBecause> unreachable_by_send(const GoneAgent& row) {
    if (row.live_address) return std::nullopt;
    if (!row.address) return KeptBecause::AddressNotText;
    const Result<platform::SocketAddress, LiveAddressProblem> live = parse_live_address(*row.address);
    if (!live && live.error() == LiveAddressProblem::NotLoopback) return KeptBecause::NotLoopback;
    return KeptBecause::AddressUnparsable;
}

// The answers of addresses, in their order, PROBES_AT_ONCE at a time.
std::vector<ProbeAnswer> probe_all(const std::vector<platform::SocketAddress>& addresses,
                                   std::chrono::milliseconds timeout) {
    std::vector<ProbeAnswer> answers;
    answers.reserve(addresses.size());
    for (std::size_t first = 0; first < addresses.size(); first += PROBES_AT_ONCE) {
        const std::size_t count = std::min(PROBES_AT_ONCE, addresses.size() - first);
        const std::vector<ProbeAnswer> window = probe_addresses(std::span(addresses).subspan(first, count), timeout);
        answers.insert(answers.end(), window.begin(), window.end());
    }
    return answers;
}

}  // namespace

PruneVerdict judge_gone_agents(std::span<const GoneAgent> rows, std::chrono::milliseconds timeout) {
    std::vector<platform::SocketAddress> addresses;
    for (const GoneAgent& row : rows)
        if (row.live_address) addresses.push_back(*row.live_address);
    const std::vector<ProbeAnswer> answers = probe_all(addresses, timeout);

    PruneVerdict verdict;
    std::size_t next = 0;
    for (const GoneAgent& row : rows) {
        if (const std::optional<KeptBecause> never = unreachable_by_send(row)) {
            verdict.kept.push_back({row, *never});
        } else if (answers[next++] == ProbeAnswer::Answered) {
            verdict.kept.push_back({row, KeptBecause::Answers});
        } else {
            verdict.remove.push_back(row);
        }
    }
    return verdict;
}

}  // namespace qor::cli
