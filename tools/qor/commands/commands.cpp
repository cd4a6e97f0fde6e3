#include "commands/commands.h"

#include <iterator>

#include <qor/delivery.h>
#include <qor/fatal_error.h>
#include <qor/spool.h>
#include <qor/sync_prompt.h>

#include "base/describe_error.h"
#include "commands/address_probe.h"
#include "commands/home_choice.h"
#include "commands/prune_rule.h"
#include "output/agents_output.h"
#include "output/home_output.h"
#include "output/json_output.h"
#include "output/json_stream.h"
#include "output/send_output.h"
#include "output/spool_output.h"
#include "output/text_table.h"
#include "stores/path_look.h"
#include "stores/registry_rows.h"
#include "stores/settings_record.h"
#include "stores/spool_rows.h"
#include "stores/store_reading.h"

namespace qor::cli {
namespace {

Exit fail_store(const Context& context, std::string_view what, const StoreError& error) {
    return fail(context, std::string(what) + ": " + error.describe());
}

// Why the owlery or a perch (what) at path cannot be looked into; nothing when it is a
// directory. REQUIRES: look.state is not Missing, which each caller answers in its own way.
std::optional<std::string> directory_problem(std::string_view what, const std::filesystem::path& path,
                                             const DirectoryLook& look) {
    const std::string where = printable(path_text(path));
    switch (look.state) {
        case DirectoryState::Directory:
        case DirectoryState::Missing: return std::nullopt;
        case DirectoryState::NotADirectory: return "the " + std::string(what) + " " + where + " is not a directory";
        case DirectoryState::Unreadable:
            return "cannot read the " + std::string(what) + " " + where + ": " + describe_error(look.error);
    }
    return std::nullopt;
}

// Each row printed as soon as it is read, so that nothing holds the rows. The array opens
// with the first row: a spool that cannot be read at all prints nothing but its error.
StoreResult<SpoolFound> list_as_json(std::ostream& out, const std::filesystem::path& perch) {
    std::optional<JsonArrayStream> rows;
    std::string element;  // kept, so that rows reuse its buffer
    StoreResult<SpoolFound> found = visit_spool(perch, [&](const SpoolMessage& message) {
        if (!rows) rows.emplace(out);
        element.clear();
        append_listed_message(element, message);
        rows->add_laid_out(element);
    });
    if (found && !rows) rows.emplace(out);
    return found;
}

StoreResult<SpoolFound> list_as_table(std::ostream& out, const std::filesystem::path& perch) {
    SpoolListPrinter rows(out, perch);
    StoreResult<SpoolFound> found = visit_spool(perch, [&](const SpoolMessage& message) { rows.add(message); });
    if (found) rows.finish();
    return found;
}

}  // namespace

Home run_home_of(const Context& context) { return choose_home(context.home_from_option).home; }

Result<Perch, std::string> agent_perch(const Context& context, std::string_view owl_id) {
    // The library's id rule and its case check, so that on a file system that ignores case an
    // inspection never shows another agent's perch for an id that differs from its id only in
    // case. Who owns what it reads is the inspection's own finding, not a refusal here.
    const Home home = run_home_of(context);
    Result<Perch, UnsafeAgentId> perch = Perch::of(home, owl_id);
    if (!perch) return Failure{StoreError::unsafe_id(perch.error().describe()).describe()};
    if (std::optional<StoreError> collision =
            perch_case_collision(home, perch.value(), platform::stored_name_if_different))
        return Failure{collision->describe()};
    return std::move(perch).value();
}

Exit fail(const Context& context, std::string_view message) {
    context.err << "qor: " << message << '\n';
    return Exit::Failure;
}

void note(const Context& context, std::string_view message) { context.err << "qor: note: " << message << '\n'; }

std::optional<Exit> refuse_unusable_home(const Context& context) {
    const std::optional<std::string> problem = home_problem(choose_home(context.home_from_option));
    if (!problem) return std::nullopt;
    return fail(context, *problem);
}

Exit run_home(const Context& context, bool json) {
    const HomeChoice choice = choose_home(context.home_from_option);
    const bool exists = look_at_listed_directory(choice.home.dir()).state != DirectoryState::Missing;
    if (json) write_json(context.out, home_json(choice, exists));
    else write_home(context.out, choice, exists);
    // A home that is missing, or that the inspections could not read, is no home to work on.
    if (const std::optional<std::string> problem = home_problem(choice)) return fail(context, *problem);
    return Exit::Success;
}

namespace {

// Says which file is missing when there was no registry to read, so that an empty answer is
// never mistaken for a registry without rows.
void note_missing_registry(const Context& context, const Home& home, RegistryPresence presence) {
    switch (presence) {
        case RegistryPresence::Found: return;
        case RegistryPresence::NoOwlery: note(context, "no owlery at " + printable(path_text(home.owlery()))); return;
        case RegistryPresence::NoRegistry:
            note(context, "no registry at " + printable(path_text(home.registry_file())));
            return;
        case RegistryPresence::NoAgentsTable:
            note(context, "the registry " + printable(path_text(home.registry_file())) + " has no agents table");
            return;
    }
}

// The rows of removed that went (all of them for a dry run), one line or one JSON string each,
// as they are read from the list.
void write_removed(std::ostream& out, const RemovalList& removed, bool json, bool dry_run, bool any_kept) {
    if (json) {
        JsonArrayStream array(out);
        removed.for_each([&](std::size_t index, std::string_view id, std::int64_t) {
            if (removed.removed(index)) array.add(Json(std::string(id)));
        });
        array.finish();
        return;
    }
    if (!removed.any_removed()) {
        out << (any_kept ? "no rows to remove\n" : "no rows of ended processes\n");
        return;
    }
    const std::string_view verb = dry_run ? "would remove " : "removed ";
    removed.for_each([&](std::size_t index, std::string_view id, std::int64_t) {
        if (removed.removed(index)) out << verb << printable(id) << '\n';
    });
}

}  // namespace

Exit run_agents(const Context& context, bool json, bool probe) {
    if (const std::optional<Exit> refused = refuse_unusable_home(context)) return *refused;
    const Home home = run_home_of(context);
    const std::filesystem::path owlery = home.owlery();
    AgentsOutput output(context.out, json, probe);
    ProbingWindow window([&output](const AgentRow& row, ProbeAnswer answer) { output.add(row, answer); },
                         PROBE_TIMEOUT);
    const StoreResult<RegistryPresence> listed = for_each_agent(home, [&](const AgentRow& row) {
        if (probe) window.add(row);
        else output.add(row, ProbeAnswer::NotTried);
    });
    // The rows read before a failure are shown, with their answers.
    window.flush();
    if (!listed) {
        output.abandon();
        return fail_store(context, "cannot read " + printable(path_text(home.registry_file())), listed.error());
    }
    output.finish();
    note_missing_registry(context, home, listed.value());
    return Exit::Success;
}

Exit run_prune(const Context& context, bool json, bool dry_run) {
    if (const std::optional<Exit> refused = refuse_unusable_home(context)) return *refused;
    const Home home = run_home_of(context);
    // Nothing is written on a failure: no row went, and "no rows of ended processes" would
    // claim a look that was never made.
    const auto failed = [&](const StoreError& error) {
        return fail_store(context, "cannot prune " + printable(path_text(home.registry_file())), error);
    };
    // The addresses are tried before the registry's write lock is taken, so that agents
    // registering meanwhile never wait for the probes. Only the ids and pids of the rows to
    // remove are kept (and the few rows that stay, for their notes).
    RemovalList remove;
    std::vector<KeptAgent> kept;
    PruneJudge judge([&](const GoneAgent& row) { remove.add(row.id, row.pid); },
                     [&](const GoneAgent& row, KeptBecause because) { kept.push_back({row, because}); }, PROBE_TIMEOUT);
    const StoreResult<RegistryPresence> gone = for_each_gone_agent(home, [&](const GoneAgent& row) { judge.add(row); });
    if (!gone) return failed(gone.error());
    judge.flush();
    if (dry_run) {
        for (std::size_t i = 0; i < remove.size(); ++i) remove.mark_removed(i);
    } else if (StoreResult<> deleted = remove_gone_agents(home, remove); !deleted) {
        return failed(deleted.error());
    }
    // Written once the transaction has committed: a slow reader of the output never holds up
    // the registry's writers.
    write_removed(context.out, remove, json, dry_run, !kept.empty());
    for (const KeptAgent& row : kept) note(context, kept_note(row, dry_run));
    note_missing_registry(context, home, gone.value());
    return Exit::Success;
}

Exit run_spool_list(const Context& context, const std::string& owl_id, bool json) {
    // The spool's own refusal, before any path is formed from the id.
    const Result<Perch, std::string> agent = agent_perch(context, owl_id);
    if (!agent) return fail(context, agent.error());
    if (const std::optional<Exit> refused = refuse_unusable_home(context)) return *refused;
    const std::filesystem::path owlery = run_home_of(context).owlery();
    const std::filesystem::path& perch = agent->dir();
    const auto listed_nothing = [&](std::string why) {
        if (json) JsonArrayStream(context.out).finish();
        else SpoolListPrinter(context.out, perch).finish();
        note(context, why);
        return Exit::Success;
    };

    // Only what is not there is empty; what cannot be looked at is a failure.
    const DirectoryLook owlery_look = look_at_directory(owlery);
    if (owlery_look.state == DirectoryState::Missing)
        return listed_nothing("no owlery at " + printable(path_text(owlery)) + ": no agent has used this home yet");
    if (const std::optional<std::string> problem = directory_problem("owlery", owlery, owlery_look))
        return fail(context, *problem);
    const DirectoryLook perch_look = look_at_directory(perch);
    if (perch_look.state == DirectoryState::Missing)
        return fail(context, "no perch for " + printable(owl_id) + " at " + printable(path_text(perch)));
    if (const std::optional<std::string> problem = directory_problem("perch", perch, perch_look))
        return fail(context, *problem);

    const StoreResult<SpoolFound> found = json ? list_as_json(context.out, perch) : list_as_table(context.out, perch);
    // The rows read before a failure are out already; the failure follows them.
    if (!found) return fail(context, read_failure(agent->spool_file(), found.error()));
    const std::string where = printable(path_text(perch));
    if (found.value() == SpoolFound::NoSpoolFile)
        note(context, "no " + std::string(SPOOL_FILE_NAME) + " in " + where + ": nothing was ever spooled there");
    else if (found.value() == SpoolFound::NoMessagesTable)
        note(context, std::string(SPOOL_FILE_NAME) + " in " + where + " holds no messages table");
    return Exit::Success;
}

Exit run_spool_count(const Context& context, bool json) {
    if (const std::optional<Exit> refused = refuse_unusable_home(context)) return *refused;
    const Home home = run_home_of(context);
    const std::filesystem::path owlery = home.owlery();
    const DirectoryLook look = look_at_directory(owlery);
    std::vector<PerchCount> counts;
    if (look.state == DirectoryState::Missing) {
        note(context, "no owlery at " + printable(path_text(owlery)) + ": no agent has used this home yet");
    } else if (const std::optional<std::string> problem = directory_problem("owlery", owlery, look)) {
        return fail(context, *problem);
    } else {
        Result<std::vector<PerchCount>, std::string> counted = count_spools(owlery);
        if (!counted) return fail(context, counted.error());
        counts = std::move(counted).value();
    }
    if (json) write_json(context.out, counts_json(counts));
    else write_counts(context.out, owlery, counts);
    bool failed = false;
    for (const PerchCount& count : counts) {
        if (!count.error) continue;
        fail(context, *count.error);
        failed = true;
    }
    return failed ? Exit::Failure : Exit::Success;
}

Exit run_send(const Context& context, const std::string& owl_id, const std::string& sender_id, const std::string& body,
              bool json, std::optional<std::chrono::seconds> ttl) {
    // Refused before the router runs, which would create the home and the registry first.
    const Result<Perch, std::string> agent = agent_perch(context, owl_id);
    if (!agent) return fail(context, agent.error());
    std::string text = body;
    if (body == "-") {
        text.assign(std::istreambuf_iterator<char>(context.in), std::istreambuf_iterator<char>());
        if (context.in.bad()) return fail(context, "cannot read the body from standard input");
    }
    const SendPlaces places{run_home_of(context).dir(), agent->dir()};
    const SendPlaces::Existing before = places.existing();
    const Result<DeliveryReport, DeliveryFailure> report =
        ttl ? deliver_message_with_ttl(owl_id, sender_id, text, *ttl) : deliver_message_reporting(owl_id, sender_id, text);
    write_creation_notes(context.err, places, before, owl_id);
    if (!report)
        return fail_store(context, "the spool of " + printable(owl_id) + " refused the message",
                          report.error().spool_error);
    if (json) write_json(context.out, route_json(report.value()));
    else write_route(context.out, report.value(), owl_id);
    return Exit::Success;
}

Exit run_sync_status(const Context& context, bool json) {
    if (const std::optional<Exit> refused = refuse_unusable_home(context)) return *refused;
    const SettingsView view = read_settings(run_home_of(context).dir());
    if (json) {
        const Result<std::string, std::error_code> text = sync_status_json(view);
        if (!text) return fail(context, "cannot write the sync record as JSON: " + describe_error(text.error()));
        context.out << text.value();
    } else {
        write_sync(context.out, view);
    }
    // What the library would read is shown, but a file that cannot be read is no all-clear.
    if (view.state == SettingsFileState::Unreadable)
        return fail(context, "cannot read " + printable(path_text(view.file)) + ": " + describe_error(view.error));
    return Exit::Success;
}

Exit run_sync_set(const Context& context, SyncState state, const std::optional<std::string>& remind_after) {
    const SettingsView view = read_settings(run_home_of(context).dir());
    if (const std::optional<std::string> problem = unsafe_to_save(view)) return fail(context, *problem);
    SyncSettings record = view.record;
    record.state = state;
    if (remind_after) record.remind_after_ts = *remind_after;
    if (auto saved = save_sync_settings(record); !saved)
        return fail(context, "cannot save " + printable(path_text(view.file)) + ": " + describe_error(saved.error()));
    context.out << "sync state " << sync_state_text(state) << " saved in " << printable(path_text(view.file)) << '\n';
    return Exit::Success;
}

Exit run_prompt(const Context& context) {
    const std::string envelope = render_prompt_envelope();
    context.out.write(envelope.data(), static_cast<std::streamsize>(envelope.size()));
    return Exit::Success;
}

}  // namespace qor::cli
