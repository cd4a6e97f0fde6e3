/*
 * Runs the spool's queue commands: a handler takes a parsed QueueRequest, calls the library on one
 * agent's spool and writes the result to context.out as text or JSON. Before a handler calls the
 * store it goes through usable_perch, so a refused id or home ends the run with the spool
 * untouched. Store errors are worded by store_failure, and the handlers that change rows by ids
 * finish in report_changed. Two handlers pass some requests on whole: a purge with no rule to
 * run_spool_purge, and an ack in text form to run_spool_ack.
 */
#include "commands/queue_commands.h"

#include <limits>
#include <optional>
#include <string_view>

#include "commands/home_choice.h"
#include "output/json_output.h"
#include "output/queue_output.h"
#include "output/spool_output.h"
#include "output/text_table.h"

namespace qor::cli {
namespace {

// The agent's perch once the id is found safe and the home usable, or the failed run.
Result<Perch, Exit> usable_perch(const Context& context, const std::string& owl_id) {
    // The id is judged before the home. Either failure is handed to fail here, so callers just
    // return perch.error() and add no message of their own.
    Result<Perch, std::string> agent = agent_perch(context, owl_id);
    if (!agent) return Failure{fail(context, agent.error())};
    // A missing home is a mistyped --home or QOR_HOME, not an empty spool.
    if (const std::optional<Exit> refused = refuse_unusable_home(context)) return Failure{*refused};
    return std::move(agent).value();
}

// what is a bare verb that has to fit the sentence: "lease" gives "cannot lease in the spool of
// ...". The id passes through printable because it is echoed back as the caller typed it.
Exit store_failure(const Context& context, const std::string& what, const QueueRequest& request,
                   const StoreError& error) {
    return fail(context, "cannot " + what + " in the spool of " + printable(request.owl_id) + ": " + error.describe());
}

// limit starts at 0, so limit_given is what tells "no limit asked" from a number: without it the
// store is asked for up to the largest size_t, with it a limit of 5 stays 5.
std::size_t limit_of(const QueueRequest& request) {
    return request.limit_given ? request.limit : std::numeric_limits<std::size_t>::max();
}

// A change by ids: what changed, in the human form or as changed_json.
Exit report_changed(const Context& context, const QueueRequest& request, std::string_view verb, std::string_view done,
                    const StoreResult<std::uint64_t>& changed) {
    // verb words the failure and done the success, as in "defer" and "deferred". A count of zero
    // is still a success here. The JSON form carries the ids as they were asked for beside the
    // count of rows changed, so a count below the number of ids means that some were not changed.
    if (!changed) return store_failure(context, std::string(verb), request, changed.error());
    if (request.json) write_json(context.out, changed_json(request.owl_id, request.ids, changed.value()));
    else write_changed(context.out, done, request.owl_id, changed.value());
    return Exit::Success;
}

}  // namespace

Exit run_spool_pending(const Context& context, const QueueRequest& request) {
    const Result<Perch, Exit> perch = usable_perch(context, request.owl_id);
    if (!perch) return perch.error();
    // Tests whether a lease was given, not how long it is: a lease of zero seconds still takes the
    // leasing path below.
    if (!request.lease) {
        const StoreResult<std::vector<qor::SpoolMessage>> pending = spool_pending(request.owl_id, limit_of(request));
        if (!pending) return store_failure(context, "read", request, pending.error());
        if (request.json) write_json(context.out, taken_json(pending.value()));
        else write_taken(context.out, perch->dir(), pending.value());
        return Exit::Success;
    }
    // This call changes the spool before anything is printed. max_attempts matters on this path
    // alone; the plain read above takes no such bound.
    const StoreResult<std::vector<QueuedMessage>> leased = spool_lease(request.owl_id, limit_of(request),
                                                                       *request.lease, request.max_attempts);
    if (!leased) return store_failure(context, "lease", request, leased.error());
    if (request.json) write_json(context.out, queued_list_json(leased.value()));
    else write_queued(context.out, perch->dir(), leased.value(), "no messages waiting");
    return Exit::Success;
}

// Expects request.ids to hold exactly one id: front() needs an element, and report_changed prints
// the whole list.
Exit run_spool_delete(const Context& context, const QueueRequest& request) {
    const Result<Perch, Exit> perch = usable_perch(context, request.owl_id);
    if (!perch) return perch.error();
    const std::int64_t id = request.ids.front();
    const StoreResult<std::uint64_t> deleted = spool_delete(request.owl_id, id);
    // The error has to be ruled out before the count is read below, although report_changed tests
    // it again.
    if (!deleted) return store_failure(context, "delete", request, deleted.error());
    // Nothing removed: the id was not the one the operator meant.
    if (deleted.value() == 0)
        return fail(context, "no message #" + std::to_string(id) + " in the spool of " + printable(request.owl_id));
    return report_changed(context, request, "delete", "deleted", deleted);
}

Exit run_spool_defer_for(const Context& context, const QueueRequest& request) {
    const Result<Perch, Exit> perch = usable_perch(context, request.owl_id);
    if (!perch) return perch.error();
    // The store call is an argument of report_changed, so it runs after the perch is settled, and
    // its error is worded there. The same shape serves revive and the JSON form of ack.
    return report_changed(context, request, "defer", "deferred",
                          spool_defer_for(request.owl_id, request.ids, request.delay, request.max_attempts));
}

Exit run_spool_dead(const Context& context, const QueueRequest& request) {
    const Result<Perch, Exit> perch = usable_perch(context, request.owl_id);
    if (!perch) return perch.error();
    // Reads dead letters without changing them; an empty list is a success with its own line of
    // text.
    const StoreResult<std::vector<QueuedMessage>> dead = spool_dead(request.owl_id, limit_of(request));
    if (!dead) return store_failure(context, "read", request, dead.error());
    if (request.json) write_json(context.out, queued_list_json(dead.value()));
    else write_queued(context.out, perch->dir(), dead.value(), "no dead letters");
    return Exit::Success;
}

Exit run_spool_revive(const Context& context, const QueueRequest& request) {
    const Result<Perch, Exit> perch = usable_perch(context, request.owl_id);
    if (!perch) return perch.error();
    return report_changed(context, request, "revive", "revived", spool_revive(request.owl_id, request.ids));
}

Exit run_spool_depth(const Context& context, const QueueRequest& request) {
    const Result<Perch, Exit> perch = usable_perch(context, request.owl_id);
    if (!perch) return perch.error();
    const StoreResult<SpoolDepth> depth = spool_depth(request.owl_id);
    if (!depth) return store_failure(context, "read", request, depth.error());
    if (request.json) write_json(context.out, depth_json(request.owl_id, depth.value()));
    else write_depth(context.out, request.owl_id, depth.value());
    return Exit::Success;
}

Exit run_spool_purge_by(const Context& context, const QueueRequest& request) {
    const SpoolPurgeRules& rules = request.purge;
    // Decided before usable_perch, since run_spool_purge takes over the whole run from the id.
    if (!rules.delivered && !rules.expired && !rules.dead) return run_spool_purge(context, request.owl_id);
    const Result<Perch, Exit> perch = usable_perch(context, request.owl_id);
    if (!perch) return perch.error();
    const StoreResult<std::uint64_t> purged = spool_purge_by(request.owl_id, rules);
    if (!purged) return store_failure(context, "purge", request, purged.error());
    // Zero purged rows is a success, unlike a delete that finds nothing: it prints "purged 0
    // messages", and one row prints "purged 1 message".
    context.out << "purged " << purged.value() << (purged.value() == 1 ? " message" : " messages")
                << " from the spool of " << printable(request.owl_id) << '\n';
    return Exit::Success;
}

Exit run_spool_ack_ids(const Context& context, const QueueRequest& request) {
    // From here on json is true, so report_changed takes its JSON branch: "ack" can still show in
    // a failure message, while "acked" is not printed.
    if (!request.json) return run_spool_ack(context, request.owl_id, request.ids);
    const Result<Perch, Exit> perch = usable_perch(context, request.owl_id);
    if (!perch) return perch.error();
    return report_changed(context, request, "ack", "acked", spool_ack(request.owl_id, request.ids));
}

}  // namespace qor::cli
