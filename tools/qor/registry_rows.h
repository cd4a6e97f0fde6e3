// The agent registry as the command line sees it: every row with what the delivery router
// would make of it, and the removal of rows whose process is gone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <qor/store_error.h>

#include "records.h"

namespace qor::cli {

// Every row of owlery / ".registry", in id order, each with its liveness and whether its
// address is a loopback address a live send would use. No rows when the registry file or its
// table does not exist; nothing is created. A registry that cannot be read is a StoreError.
StoreResult<std::vector<AgentRow>> list_agents(const std::filesystem::path& owlery);

struct PruneOutcome {
    std::vector<std::string> removed;   // in id order
    std::optional<StoreError> failure;  // the registry's error that stopped the pruning
};

// Removes the rows whose pid names a process that is gone (the router's rule) and names
// them. A row is removed only while it still holds the pid that was found dead, so an agent
// that registers again meanwhile keeps its new row. Rows whose pid is no process id, and rows
// whose id is not text (which no lookup can name), stay. Nothing is created when there is no
// registry. On a failure the rows removed before it are still named.
PruneOutcome prune_agents(const std::filesystem::path& owlery);

}  // namespace qor::cli
