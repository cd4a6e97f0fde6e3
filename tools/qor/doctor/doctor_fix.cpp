/*
 * Carries out the fixes attached to findings and records how each one went. apply_fixes first
 * gathers the distinct fixes into outcomes, and a dry run ends there. Otherwise each outcome goes
 * to the helper for its kind, except that registry rows are collected and removed together at the
 * end. The helpers put a failure they are told of into the outcome's error, so the fixes after it
 * still get their turn.
 */
#include "doctor/doctor_fix.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <system_error>
#include <tuple>

#include <qor/perch_path.h>

#include "base/describe_error.h"
#include "commands/address_probe.h"
#include "commands/prune_rule.h"
#include "commands/repair_command.h"
#include "inspection/home_inspection.h"
#include "stores/registry_rows.h"

namespace qor::cli {
namespace {

// Success is judged by looking for the marker afterwards, not by anything the call reports.
void write_marker(FixOutcome& outcome) {
    mark_has_messages(outcome.fix.path);
    if (platform::path_exists(outcome.fix.path / HAS_MESSAGES_MARKER)) outcome.done = true;
    else outcome.error = "the marker could not be written";
}

void remove_marker(FixOutcome& outcome) {
    // A message that came since the check keeps its marker.
    if (platform::path_exists(outcome.fix.path / SPOOL_FILE_NAME)) {
        // A spool that cannot be read leaves the question open, so the marker stays then too.
        // Without a spool file there is nothing to ask and the marker goes.
        const StoreResult<std::vector<qor::SpoolMessage>> waiting = spool_pending_at(outcome.fix.path, 1, spool_now_secs());
        if (!waiting) {
            outcome.error = waiting.error().describe();
            return;
        }
        if (!waiting.value().empty()) {
            outcome.error = "a message waits now: the marker stays";
            return;
        }
    }
    const auto removed = platform::remove_regular_file(outcome.fix.path / HAS_MESSAGES_MARKER);
    if (!removed) outcome.error = describe_error(removed.error());
    else if (removed.value() == platform::FileRemoval::LeftAlone) outcome.error = "the marker is no regular file";
    else outcome.done = true;
}

void make_private(FixOutcome& outcome) {
    std::error_code error;
    // The permissions are replaced, not added to: a file of mode 0664 ends as 0600. With an error
    // code passed, a refusal by the system is reported there instead of thrown.
    std::filesystem::permissions(outcome.fix.path,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, error);
    if (error) outcome.error = describe_error(error);
    else outcome.done = true;
}

void repair_spool(FixOutcome& outcome) {
    const StoreResult<SpoolRepair> repaired = spool_repair_at(outcome.fix.path);
    if (!repaired) {
        outcome.error = repaired.error().describe();
        return;
    }
    outcome.said = repair_lines(repaired.value());
    outcome.done = repaired.value().outcome == SpoolRepair::Outcome::Repaired;
    if (!outcome.done) outcome.error = "nothing to repair any more";
}

void move_spool(FixOutcome& outcome) {
    const StoreResult<> moved = spool_move_at(outcome.fix.path, outcome.fix.to);
    if (!moved) outcome.error = moved.error().describe();
    else outcome.done = true;
}

// Every row fix at once, as qor prune does them: the rows that are still gone, judged by the
// router's rule, removed in one transaction.
void prune_rows(const Home& home, std::vector<FixOutcome*>& rows) {
    // Limits the removal to rows that a finding named; another agent found gone by now stays in
    // the registry.
    const auto asked = [&](const GoneAgent& agent) {
        return std::any_of(rows.begin(), rows.end(), [&](const FixOutcome* row) { return row->fix.agent_id == agent.id; });
    };
    RemovalList remove;
    PruneJudge judge([&](const GoneAgent& row) { remove.add(row.id, row.pid); }, [](const GoneAgent&, KeptBecause) {},
                     PROBE_TIMEOUT);
    const StoreResult<RegistryPresence> gone = for_each_gone_agent(home, [&](const GoneAgent& row) {
        if (asked(row)) judge.add(row);
    });
    if (!gone) {
        for (FixOutcome* row : rows) row->error = gone.error().describe();
        return;
    }
    // The judge is flushed before the list is used, so that the verdicts it still owes are in it.
    judge.flush();
    if (StoreResult<> deleted = remove_gone_agents(home, remove); !deleted) {
        for (FixOutcome* row : rows) row->error = deleted.error().describe();
        return;
    }
    std::vector<std::string> removed;
    // Being on the list is not enough: only a row reported as removed counts as done. With a and b
    // listed and only a removed, a is done and b gets the error below.
    remove.for_each([&](std::size_t index, std::string_view id, std::int64_t) {
        if (remove.removed(index)) removed.emplace_back(id);
    });
    for (FixOutcome* row : rows) {
        if (std::find(removed.begin(), removed.end(), row->fix.agent_id) != removed.end()) row->done = true;
        else row->error = "qor prune's rule keeps the row now (its process runs, or its address answers)";
    }
}

}  // namespace

std::vector<FixOutcome> apply_fixes(const Home& home, const std::vector<Finding>& findings, bool dry_run) {
    std::vector<FixOutcome> outcomes;
    std::set<std::tuple<int, std::filesystem::path, std::string>> seen;
    for (const Finding& finding : findings) {
        if (!finding.fix) continue;
        const Fix& fix = *finding.fix;
        // A spool lacking from_id and body brings two findings with the same RepairSpool for one
        // perch; only the first becomes an outcome, under its code. PruneRow fixes can share the
        // registry's path and are told apart by agent_id.
        if (!seen.insert({static_cast<int>(fix.kind), fix.path, fix.agent_id}).second) continue;
        outcomes.push_back({fix, finding.code, false, {}, {}});
    }
    if (dry_run) return outcomes;
    // The pointers into outcomes stay good because nothing is added to it from here on.
    std::vector<FixOutcome*> rows;
    for (FixOutcome& outcome : outcomes) {
        switch (outcome.fix.kind) {
            case Fix::Kind::WriteMarker: write_marker(outcome); break;
            case Fix::Kind::RemoveMarker: remove_marker(outcome); break;
            case Fix::Kind::MakePrivate: make_private(outcome); break;
            case Fix::Kind::PruneRow: rows.push_back(&outcome); break;
            case Fix::Kind::RepairSpool: repair_spool(outcome); break;
            case Fix::Kind::MoveSpool: move_spool(outcome); break;
        }
    }
    if (!rows.empty()) prune_rows(home, rows);
    return outcomes;
}

}  // namespace qor::cli
