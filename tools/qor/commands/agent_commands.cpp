// The agent's side of the command line: registering and unregistering an agent by hand, and
// taking from or purging an agent's spool. Each goes through the library's own calls, so an
// operator's run does what an agent's would.
#include <filesystem>
#include <limits>
#include <vector>

#include <qor/registry.h>
#include <qor/spool.h>

#include "commands/commands.h"
#include "commands/home_choice.h"
#include "inspection/home_inspection.h"
#include "output/json_output.h"
#include "output/spool_output.h"
#include "output/text_table.h"
#include "stores/spool_rows.h"
#include "stores/store_reading.h"

namespace qor::cli {
namespace {

Exit fail_store(const Context& context, const std::string& what, const StoreError& error) {
    return fail(context, what + ": " + error.describe());
}

}  // namespace

Exit run_register(const Context& context, const std::string& owl_id, const std::string& address, std::uint32_t pid) {
    if (const StoreResult<> registered = register_agent(owl_id, address, pid); !registered)
        return fail_store(context, "cannot register " + printable(owl_id), registered.error());
    context.out << "registered " << printable(owl_id) << " at " << printable(address) << ", pid " << pid << '\n';
    return Exit::Success;
}

Exit run_unregister(const Context& context, const std::string& owl_id, std::optional<std::uint32_t> pid) {
    const Result<Perch, std::string> agent = agent_perch(context, owl_id);
    if (!agent) return fail(context, "cannot unregister " + printable(owl_id) + ": " + agent.error());
    if (const std::optional<Exit> refused = refuse_unusable_home(context)) return *refused;
    // A registry that another user could have written is not used (raises "qor home is not yours").
    const Home home = run_home_of(context);
    for (const std::filesystem::path& place : {home.dir(), home.owlery(), home.registry_file()}) require_ours(place);
    const StoreResult<std::uint64_t> removed = unregister_agent_in(home, agent.value(), pid, std::nullopt);
    if (!removed) return fail_store(context, "cannot unregister " + printable(owl_id), removed.error());
    const std::string owl = printable(owl_id);
    // Removing nothing is no success: the id, or the pid, was not the one the operator meant.
    if (removed.value() == 0) {
        if (pid) return fail(context, "no row of " + owl + " with pid " + std::to_string(*pid));
        return fail(context, "no row of " + owl);
    }
    context.out << "unregistered " << owl << '\n';
    return Exit::Success;
}

Exit run_spool_take(const Context& context, const std::string& owl_id, std::optional<std::size_t> limit, bool json) {
    // The spool's own refusal, before any path is formed from the id.
    const Result<Perch, std::string> agent = agent_perch(context, owl_id);
    if (!agent) return fail(context, agent.error());
    // A missing home is a mistyped --home or QOR_HOME, not an empty spool.
    if (const std::optional<Exit> refused = refuse_unusable_home(context)) return *refused;
    const StoreResult<std::vector<qor::SpoolMessage>> taken =
        spool_take(owl_id, limit.value_or(std::numeric_limits<std::size_t>::max()));
    if (!taken) return fail_store(context, "cannot take from the spool of " + printable(owl_id), taken.error());
    if (json) write_json(context.out, taken_json(taken.value()));
    else write_taken(context.out, agent->dir(), taken.value());
    return Exit::Success;
}

Exit run_spool_purge(const Context& context, const std::string& owl_id) {
    if (const Result<Perch, std::string> agent = agent_perch(context, owl_id); !agent)
        return fail(context, agent.error());
    if (const std::optional<Exit> refused = refuse_unusable_home(context)) return *refused;
    const StoreResult<std::uint64_t> purged = spool_purge(owl_id);
    if (!purged) return fail_store(context, "cannot purge the spool of " + printable(owl_id), purged.error());
    context.out << "purged " << purged.value() << (purged.value() == 1 ? " message" : " messages")
                << " from the spool of " << printable(owl_id) << '\n';
    return Exit::Success;
}

Exit run_spool_ack(const Context& context, const std::string& owl_id, const std::vector<std::int64_t>& ids) {
    if (const Result<Perch, std::string> agent = agent_perch(context, owl_id); !agent) return fail(context, agent.error());
    if (const std::optional<Exit> refused = refuse_unusable_home(context)) return *refused;
    const StoreResult<std::uint64_t> acked = spool_ack(owl_id, ids);
    if (!acked) return fail_store(context, "cannot ack in the spool of " + printable(owl_id), acked.error());
    context.out << "acked " << acked.value() << (acked.value() == 1 ? " message" : " messages") << " of "
                << printable(owl_id) << '\n';
    return Exit::Success;
}

}  // namespace qor::cli
