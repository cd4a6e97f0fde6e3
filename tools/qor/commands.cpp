/*
 * Carries out the home, agents, prune, spool, send, sync and prompt commands, each as one function
 * that takes parsed arguments and returns an exit status. A command that works on stored data
 * finds the home with choose_home, calls a reader or the library, and writes the result to
 * context.out, as JSON or as text where it offers both. Failures go to context.err through fail,
 * so that output meant for another program stays apart from them. Where part of the work
 * succeeded, as in prune and spool count, that part is printed before the failure is reported.
 */
#include "commands.h"

#include <iterator>

#include <qor/delivery.h>
#include <qor/fatal_error.h>
#include <qor/spool.h>
#include <qor/sync_prompt.h>

#include "base/describe_error.h"
#include "common/owlery_settings_json.h"
#include "home_choice.h"
#include "human_output.h"
#include "json/json_text.h"
#include "json_output.h"
#include "registry_rows.h"
#include "send_output.h"
#include "settings_record.h"
#include "spool_rows.h"
#include "store_reading.h"
#include "text_table.h"

namespace qor::cli {
namespace {

std::filesystem::path owlery_of(const Context& context) {
    // choose_home learns only whether --home was given, not its value; run_command_line has handed
    // the value to use_home_option before a command runs.
    return choose_home(context.home_from_option).home / "owlery";
}

Exit fail_store(const Context& context, std::string_view what, const StoreError& error) {
    return fail(context, std::string(what) + ": " + error.describe());
}

}  // namespace

// Returns the status so that a caller can report and leave in one statement.
Exit fail(const Context& context, std::string_view message) {
    context.err << "qor: " << message << '\n';
    return Exit::Failure;
}

Exit run_home(const Context& context, bool json) {
    const HomeChoice choice = choose_home(context.home_from_option);
    if (json) write_json(context.out, home_json(choice));
    else write_home(context.out, choice);
    return Exit::Success;
}

Exit run_agents(const Context& context, bool json) {
    const std::filesystem::path owlery = owlery_of(context);
    const StoreResult<std::vector<AgentRow>> agents = list_agents(owlery);
    if (!agents)
        return fail_store(context, "cannot read " + printable(path_text(owlery / ".registry")), agents.error());
    if (json) write_json(context.out, agents_json(agents.value()));
    else write_agents(context.out, agents.value());
    return Exit::Success;
}

Exit run_prune(const Context& context, bool json) {
    const std::filesystem::path owlery = owlery_of(context);
    const PruneOutcome outcome = prune_agents(owlery);
    // The rows already removed are named even when a later step failed.
    if (json) write_json(context.out, ids_json(outcome.removed));
    else write_pruned(context.out, outcome.removed);
    // A prune that stopped half way thus gives both the removed ids on out and the reason on err,
    // and ends as a failure.
    if (outcome.failure)
        return fail_store(context, "cannot prune " + printable(path_text(owlery / ".registry")), *outcome.failure);
    return Exit::Success;
}

Exit run_spool_list(const Context& context, const std::string& owl_id, bool json) {
    // The spool's own refusal, before any path is formed from the id.
    if (const StoreResult<> checked = check_spool_id(owl_id); !checked)
        return fail(context, checked.error().describe());
    const std::filesystem::path perch = perch_under(owlery_of(context), owl_id);
    const StoreResult<SpoolListing> listing = list_spool(perch);
    // Nothing has gone to out yet, so a failed read leaves no partial list. Below, JSON gets the
    // messages alone, while the human form gets the whole listing.
    if (!listing)
        return fail_store(context, "cannot read " + printable(path_text(perch / SPOOL_FILE_NAME)), listing.error());
    if (json) write_json(context.out, spool_json(listing.value().messages));
    else write_spool(context.out, listing.value());
    return Exit::Success;
}

Exit run_spool_count(const Context& context, bool json) {
    const std::filesystem::path owlery = owlery_of(context);
    const SpoolCounts counts = count_spools(owlery);
    if (json) write_json(context.out, counts_json(counts.perches));
    else write_counts(context.out, owlery, counts.perches);
    // fail_store is called for its message only. Each spool that could not be counted gets a line
    // of its own, and a single one is enough to make the status a failure.
    for (const auto& [path, error] : counts.failures)
        fail_store(context, "cannot count " + printable(path_text(path)), error);
    return counts.failures.empty() ? Exit::Success : Exit::Failure;
}

Exit run_send(const Context& context, const std::string& owl_id, const std::string& sender_id, const std::string& body,
              bool json) {
    // Refused before the router runs, which would create the home and the registry first.
    if (const StoreResult<> checked = check_spool_id(owl_id); !checked)
        return fail(context, checked.error().describe());
    std::string text = body;
    if (body == "-") {
        // These iterators skip no white space, so the body keeps line feeds and blanks as they
        // were read, a final line feed included.
        text.assign(std::istreambuf_iterator<char>(context.in), std::istreambuf_iterator<char>());
        if (context.in.bad()) return fail(context, "cannot read the body from standard input");
    }
    const std::filesystem::path home = choose_home(context.home_from_option).home;
    const SendPlaces places{home, perch_under(home / "owlery", owl_id)};
    // Looked at before the delivery, so that write_creation_notes can compare and tell what the
    // delivery created. The notes come before the report is checked, so a refused message gets
    // them too.
    const SendPlaces::Existing before = places.existing();
    const StoreResult<DeliveryReport> report = deliver_message_reporting(owl_id, sender_id, text);
    write_creation_notes(context.err, places, before, owl_id);
    if (!report)
        return fail_store(context, "the spool of " + printable(owl_id) + " refused the message", report.error());
    if (json) write_json(context.out, route_json(report.value()));
    else write_route(context.out, report.value(), owl_id);
    return Exit::Success;
}

Exit run_sync_status(const Context& context, bool json) {
    const SettingsView view = read_settings(choose_home(context.home_from_option).home);
    if (!json) {
        write_sync(context.out, view);
        return Exit::Success;
    }
    // The stored form itself, as the settings file's writer lays it out.
    const std::optional<JsonValue> record = sync_settings_to_json(view.record);
    // Both conversions can fail, and both are finished before the first byte goes to out.
    if (!record) return fail(context, "the stored sync record holds text that is not UTF-8");
    const auto text = render_json_text(*record);
    if (!text) return fail(context, "cannot write the sync record as JSON: " + text.error().message());
    context.out << text.value() << '\n';
    return Exit::Success;
}

Exit run_sync_set(const Context& context, SyncState state, const std::optional<std::string>& remind_after) {
    const SettingsView view = read_settings(choose_home(context.home_from_option).home);
    // Judged on the same view that supplies the record, so a problem ends the command before
    // anything is saved.
    if (const std::optional<std::string> problem = unsafe_to_save(view)) return fail(context, *problem);
    // Starting from the stored record keeps the members not set here. Without remind_after the
    // earlier time stays, even when the state changes.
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
    // Unformatted output of the exact length, so a field width set on the stream or a zero byte in
    // the text makes no difference.
    context.out.write(envelope.data(), static_cast<std::streamsize>(envelope.size()));
    return Exit::Success;
}

}  // namespace qor::cli
