// The agent registry as the command line sees it: every row with what the delivery router
// would make of it, the rows whose process is gone, and their removal. Nothing here creates a
// file: a missing owlery or registry is reported as missing, never made.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <qor/owlery.h>
#include <qor/store_error.h>

#include "stores/records.h"
#include "stores/removal_list.h"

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

// A row whose pid names a process that is gone, with what the delivery router reads of its
// address: the row goes only when the live address it would connect to does not answer.
struct GoneAgent {
    std::string id;
    std::int64_t pid = 0;                                 // as stored, for the delete that holds to it
    std::optional<std::string> address;                   // the text, as lookup_address reads it
    std::optional<platform::SocketAddress> live_address;  // where a live send would connect
};

// Hands every row whose pid names a process that is gone (the router's rule) to visit, in id
// order, as it is read, without a write lock and without creating anything; no more than one
// row is held at a time. Rows whose pid is no process id, and rows whose id is not text (which
// no lookup can name), are not among them. Fails, naming it, as for_each_agent does, and when
// the agents table lacks id, address or pid.
StoreResult<RegistryPresence> for_each_gone_agent(const Home& home,
                                                  const std::function<void(const GoneAgent&)>& visit);

// Removes each row of rows while it still holds the pid it was found with, so that an agent
// that registered again meanwhile keeps its new row, all in one write transaction, and marks
// in rows the ones that went. On a failure nothing is removed and nothing is marked. A
// registry that is not there (any more) removes nothing and is not created.
StoreResult<> remove_gone_agents(const Home& home, RemovalList& rows);

}  // namespace qor::cli
