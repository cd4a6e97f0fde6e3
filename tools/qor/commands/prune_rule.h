// Which rows of agents whose process is gone qor prune removes: the delivery router's rule. The
// router removes a row only after its connection to the row's live address failed and the pid
// proved gone, and never looks at the pid of a row whose address is no live one; so a row goes
// here only when nothing answers at its live address.
#pragma once

#include <chrono>
#include <span>
#include <vector>

#include "stores/registry_rows.h"

namespace qor::cli {

// Why a row of an ended process stays.
enum class KeptBecause {
    Answers,            // something accepts connections at its live address
    AddressNotText,     // its address is not text, so no send connects
    AddressUnparsable,  // its address is no IP address and port, so no send connects
    NotLoopback,        // its address names another host, where no send goes
};

struct KeptAgent {
    GoneAgent row;
    KeptBecause because = KeptBecause::Answers;
};

struct PruneVerdict {
    std::vector<GoneAgent> remove;  // in the order of the rows
    std::vector<KeptAgent> kept;    // in the order of the rows
};

// Sorts rows into the ones to remove and the ones to keep, trying each live address (up to
// PROBES_AT_ONCE at a time, each for at most timeout; address_probe.h) and sending nothing.
PruneVerdict judge_gone_agents(std::span<const GoneAgent> rows, std::chrono::milliseconds timeout);

}  // namespace qor::cli
