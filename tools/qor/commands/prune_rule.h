// Which rows of agents whose process is gone qor prune removes: the delivery router's rule. The
// router removes a row only after its connection to the row's live address failed and the pid
// proved gone, and never looks at the pid of a row whose address is no live one; so a row goes
// here only when nothing answers at its live address.
#pragma once

#include <chrono>
#include <functional>
#include <utility>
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

// Sorts rows, handed in one at a time, into the ones to remove and the ones to keep, trying
// each live address and sending nothing: up to PROBES_AT_ONCE rows with a live address wait
// while their addresses are tried together (each for at most timeout; address_probe.h), so
// that a registry of any length holds no more than that many rows here. Rows leave in the
// order they came.
class PruneJudge {
public:
    using RemoveSink = std::function<void(const GoneAgent&)>;
    using KeepSink = std::function<void(const GoneAgent&, KeptBecause)>;

    PruneJudge(RemoveSink remove, KeepSink keep, std::chrono::milliseconds timeout)
        : remove_(std::move(remove)), keep_(std::move(keep)), timeout_(timeout) {}

    void add(const GoneAgent& row);
    // Tries the addresses of the rows still waiting and hands them on.
    void flush();

private:
    RemoveSink remove_;
    KeepSink keep_;
    std::chrono::milliseconds timeout_;
    std::vector<GoneAgent> waiting_;
};

}  // namespace qor::cli
