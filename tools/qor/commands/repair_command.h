// qor spool repair: sets a broken spool aside and salvages what SQLite's recovery can read
// into a fresh one (qor/spool_repair.h), and says what it saved and what it could not.
#pragma once

#include <string>
#include <vector>

#include <qor/spool_repair.h>

#include "commands/commands.h"
#include "output/json_output.h"

namespace qor::cli {

Exit run_spool_repair(const Context& context, const std::string& owl_id, bool json);

// The lines that tell a person what a repair found and did: what was wrong, where the broken
// files went, what was saved and what was not.
std::vector<std::string> repair_lines(const SpoolRepair& repair);

// The same as a JSON object: spool, outcome ("no_spool", "healthy", "repaired"), fault,
// set_aside, saved, waiting, highest_id, absent_ids, unplaced, notes.
Json repair_json(const SpoolRepair& repair);

}  // namespace qor::cli
