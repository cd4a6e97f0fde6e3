// The agent registry as the command line sees it: every row with what the delivery router
// would make of it, and the removal of rows whose process is gone. Nothing here creates a
// file: a missing owlery or registry is reported as missing, never made.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <qor/owlery.h>
#include <qor/store_error.h>

#include "stores/records.h"

namespace qor::cli {

// What an inspection found where the registry belongs. Anything short of Found means there
// are no rows to show, for the reason named; a registry that is there but cannot be read is
// a StoreError instead, never one of these.
enum class RegistryPresence {
    Found,
    NoOwlery,       // no owlery directory in the home
    NoRegistry,     // no .registry in the owlery
    NoAgentsTable,  // a database without the agents table (the library creates it on first use)
};

// Hands every row of owlery / ".registry" to visit, in id order, as it is read: each with its
// liveness, its live address and whether another row's live address is the same socket
// address. Holds no more than one row at a time (and the few shared addresses). A row visited
// before a failure stays visited. Fails, naming it, when the owlery or the registry cannot be
// looked at or read, and when the agents table lacks one of its four columns.
StoreResult<RegistryPresence> for_each_agent(const Home& home,
                                             const std::function<void(const AgentRow&)>& visit);

enum class PruneMode {
    Remove,
    DryRun,  // find the rows as Remove would, change nothing
};

struct PruneOutcome {
    RegistryPresence presence = RegistryPresence::Found;
    std::vector<std::string> removed;  // in id order; with DryRun, the rows that would go
};

// Removes the rows whose pid names a process that is gone (the router's rule), all in one
// write transaction, and names them. A row is removed only while it still holds the pid that
// was found dead, so an agent that registers again meanwhile keeps its new row. Rows whose
// pid is no process id, and rows whose id is not text (which no lookup can name), stay.
// Nothing is created when there is no registry. On a failure nothing is removed.
StoreResult<PruneOutcome> prune_agents(const Home& home, PruneMode mode);


}  // namespace qor::cli
