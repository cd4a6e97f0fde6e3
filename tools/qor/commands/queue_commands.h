// The spool's queue commands, for an agent or its operator: pending (with a lease), delete,
// defer --for, dead, revive, depth and purge by rule. Each goes through the library's own
// call, refuses an unsafe id before any path is formed, fails on a missing home, and creates
// no spool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <qor/spool.h>

#include "commands/commands.h"

namespace qor::cli {

// What the queue commands were asked, filled in by parsing.
struct QueueRequest {
    std::string owl_id;
    std::vector<std::int64_t> ids;
    std::size_t limit = 0;
    bool limit_given = false;
    std::optional<std::chrono::seconds> lease;  // pending: hand out under a lease
    std::chrono::seconds delay{0};              // defer --for
    std::int64_t max_attempts = DEFAULT_MAX_ATTEMPTS;
    SpoolPurgeRules purge;
    bool json = false;
};

// Without a lease: spool_pending, which changes nothing; with one: spool_lease.
Exit run_spool_pending(const Context& context, const QueueRequest& request);
Exit run_spool_delete(const Context& context, const QueueRequest& request);
Exit run_spool_defer_for(const Context& context, const QueueRequest& request);
Exit run_spool_dead(const Context& context, const QueueRequest& request);
Exit run_spool_revive(const Context& context, const QueueRequest& request);
Exit run_spool_depth(const Context& context, const QueueRequest& request);
// No rule chosen: spool_purge, the delivered and the expired rows.
Exit run_spool_purge_by(const Context& context, const QueueRequest& request);
Exit run_spool_ack_ids(const Context& context, const QueueRequest& request);

}  // namespace qor::cli
