// The commands of qor, each run after the command line has been parsed. A command writes its
// result to out, and its errors to err as lines starting with "qor: ".
#pragma once

#include <chrono>

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <qor/owlery.h>
#include <qor/perch_path.h>
#include <qor/store_error.h>

namespace qor::cli {

enum class Exit { Success = 0, Failure = 1, Usage = 2 };

struct Context {
    bool home_from_option = false;  // --home was given (QOR_HOME already points there)
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
};

// The home of this run: --home when given (QOR_HOME already points there), else the library's
// own rule. Raises qor::FatalError when no home can be determined.
Home run_home_of(const Context& context);

// The perch of owl_id in the home of this run, or the library's refusal of the id, as the
// one line the stores give it ("Unsafe agent id: ..."). Creates nothing.
Result<Perch, std::string> agent_perch(const Context& context, std::string_view owl_id);

// Writes "qor: " message to err; returns Exit::Failure.
Exit fail(const Context& context, std::string_view message);

// Writes "qor: note: " message to err: something the user should know that is no failure.
void note(const Context& context, std::string_view message);

// For the inspections: fails the run (home_choice.h's home_problem) when the home is not a
// directory that can be read; nothing when it is.
std::optional<Exit> refuse_unusable_home(const Context& context);

// The inspections create nothing: no home, owlery, perch, spool.db or registry.
Exit run_home(const Context& context, bool json);
// probe: also try to connect to every live address (address_probe.h).
Exit run_agents(const Context& context, bool json, bool probe);
Exit run_spool_list(const Context& context, const std::string& owl_id, bool json);
Exit run_spool_count(const Context& context, bool json);
Exit run_sync_status(const Context& context, bool json);

// prune changes only an existing registry; send and sync set write as the library does.
// dry_run: name the rows that would go and change nothing.
Exit run_prune(const Context& context, bool json, bool dry_run);
// body "-" means the whole of standard input, bytes as they come. A ttl sends the message
// into the spool with that time to live (deliver_message_with_ttl).
Exit run_send(const Context& context, const std::string& owl_id, const std::string& sender_id, const std::string& body,
              bool json, std::optional<std::chrono::seconds> ttl = std::nullopt);
Exit run_sync_set(const Context& context, SyncState state, const std::optional<std::string>& remind_after);

// The agent's side, for an operator: register writes a row as an agent's registration does,
// with the pid of the agent's process (never qor's own, which ends at once); unregister, spool
// take and spool purge change only a registry or a spool that exists, and fail on a home that
// is missing (refuse_unusable_home) rather than report an empty one.
Exit run_register(const Context& context, const std::string& owl_id, const std::string& address, std::uint32_t pid);
// pid nullopt: whatever the row holds. Fails when no row went.
Exit run_unregister(const Context& context, const std::string& owl_id, std::optional<std::uint32_t> pid);
// limit nullopt: every waiting message.
Exit run_spool_take(const Context& context, const std::string& owl_id, std::optional<std::size_t> limit, bool json);
Exit run_spool_purge(const Context& context, const std::string& owl_id);
Exit run_spool_ack(const Context& context, const std::string& owl_id, const std::vector<std::int64_t>& ids);
Exit run_prompt(const Context& context);

}  // namespace qor::cli
