/*
 * Has the library repair one agent's spool and tells what came of it, as lines for a person or as
 * one JSON object. run_spool_repair settles the id and then the home, calls spool_repair once, and
 * hands the SpoolRepair to repair_lines or repair_json, which only read it. A missing spool and a
 * healthy one are outcomes, not errors, so they end in success just as a finished repair does.
 */
#include "commands/repair_command.h"

#include <cstdint>
#include <string_view>

#include "commands/home_choice.h"
#include "output/text_table.h"
#include "stores/store_reading.h"

namespace qor::cli {
namespace {

// These words are values in the JSON output, so changing one changes what scripts read. The switch
// has no default, which lets a compiler warn when an outcome is added without a word here.
std::string_view outcome_text(SpoolRepair::Outcome outcome) {
    switch (outcome) {
        case SpoolRepair::Outcome::NoSpool: return "no_spool";
        case SpoolRepair::Outcome::Healthy: return "healthy";
        case SpoolRepair::Outcome::Repaired: return "repaired";
    }
    // Reached only by a value outside the enumerators; the function must still return something.
    return "no_spool";
}

// Only a count of 1 takes the singular: "1 id", but "0 ids" and "2 ids".
std::string counted(std::uint64_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace

std::vector<std::string> repair_lines(const SpoolRepair& repair) {
    const std::string spool = printable(path_text(repair.spool));
    switch (repair.outcome) {
        case SpoolRepair::Outcome::NoSpool: return {"no spool at " + spool + ": nothing to repair"};
        case SpoolRepair::Outcome::Healthy: return {"the spool " + spool + " is healthy: nothing to repair"};
        // Only a finished repair goes on to the detailed lines; the other two outcomes are one
        // line each.
        case SpoolRepair::Outcome::Repaired: break;
    }
    std::vector<std::string> lines;
    lines.push_back("repaired " + spool + ": " + printable(repair.fault));
    for (const std::filesystem::path& kept : repair.set_aside)
        lines.push_back("kept as it was: " + printable(path_text(kept)));
    lines.push_back("saved " + counted(repair.saved, "message", "messages") + " (" + std::to_string(repair.waiting) +
                    " waiting) into a fresh spool; new ids start above " + std::to_string(repair.highest_id));
    // Left out when zero. With highest_id 10 and absent_ids 3 the line begins "not saved: 3 ids
    // from 1 to 10".
    if (repair.absent_ids > 0)
        lines.push_back("not saved: " + counted(repair.absent_ids, "id", "ids") + " from 1 to " +
                        std::to_string(repair.highest_id) + " (purged before, or lost with the damage)");
    if (repair.unplaced > 0)
        lines.push_back("not saved: " + counted(repair.unplaced, "row", "rows") +
                        " that recovery read but no spool can hold; they stay in the file kept");
    for (const std::string& note : repair.notes) lines.push_back("note: " + printable(note));
    return lines;
}

// Sets the same keys whatever the outcome, so a reader need not test for them: an empty fault
// becomes null, and empty lists stay empty arrays. Unlike repair_lines, it stores the text without
// printable.
Json repair_json(const SpoolRepair& repair) {
    Json json = Json::object();
    json["spool"] = path_text(repair.spool);
    json["outcome"] = std::string(outcome_text(repair.outcome));
    json["fault"] = repair.fault.empty() ? Json() : Json(repair.fault);
    Json set_aside = Json::array();
    for (const std::filesystem::path& kept : repair.set_aside) set_aside.push_back(path_text(kept));
    json["set_aside"] = std::move(set_aside);
    json["saved"] = repair.saved;
    json["waiting"] = repair.waiting;
    json["highest_id"] = repair.highest_id;
    json["absent_ids"] = repair.absent_ids;
    json["unplaced"] = repair.unplaced;
    Json notes = Json::array();
    for (const std::string& note : repair.notes) notes.push_back(note);
    json["notes"] = std::move(notes);
    return json;
}

Exit run_spool_repair(const Context& context, const std::string& owl_id, bool json) {
    const Result<Perch, std::string> agent = agent_perch(context, owl_id);
    if (!agent) return fail(context, agent.error());
    // A missing home is a mistyped --home or QOR_HOME, not a spool that needs nothing.
    if (const std::optional<Exit> refused = refuse_unusable_home(context)) return *refused;
    // An error here means the repair itself failed; what a repair could not save is part of a
    // successful result.
    const StoreResult<SpoolRepair> repaired = spool_repair(owl_id);
    if (!repaired)
        return fail(context, "cannot repair the spool of " + printable(owl_id) + ": " + repaired.error().describe());
    if (json) {
        write_json(context.out, repair_json(repaired.value()));
    } else {
        for (const std::string& line : repair_lines(repaired.value())) context.out << line << '\n';
    }
    return Exit::Success;
}

}  // namespace qor::cli
