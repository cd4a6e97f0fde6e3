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

}  // namespace

void PruneJudge::add(const GoneAgent& row) {
    // A row no send connects to is judged at once; rows waiting for their probe keep their
    // order among themselves, which is all the order the output needs within one window.
    if (const std::optional<KeptBecause> never = unreachable_by_send(row)) {
        flush();
        keep_(row, *never);
        return;
    }
    waiting_.push_back(row);
    if (waiting_.size() >= PROBES_AT_ONCE) flush();
}

void PruneJudge::flush() {
    if (waiting_.empty()) return;
    std::vector<platform::SocketAddress> addresses;
    addresses.reserve(waiting_.size());
    for (const GoneAgent& row : waiting_) addresses.push_back(*row.live_address);
    const std::vector<ProbeAnswer> answers = probe_addresses(addresses, timeout_);
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
        if (answers[i] == ProbeAnswer::Answered) keep_(waiting_[i], KeptBecause::Answers);
        else remove_(waiting_[i]);
    }
    waiting_.clear();
}

}  // namespace qor::cli
