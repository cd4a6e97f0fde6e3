// The forms of qor agents and qor prune. The listing is written row by row as the registry is
// read: fixed-width columns for people, a streamed JSON array for programs, in which every
// member has one type whatever a row holds (see doc/command-line.md).
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "commands/address_probe.h"
#include "commands/prune_rule.h"
#include "output/fixed_columns.h"
#include "output/json_output.h"
#include "output/json_stream.h"
#include "stores/records.h"

namespace qor::cli {

class AgentsOutput {
public:
    // probed: the ANSWERED column is shown (JSON always has "answered").
    AgentsOutput(std::ostream& out, bool json, bool probed);

    // One row: the header (or the array's opening) comes with the first.
    void add(const AgentRow& row, ProbeAnswer answer);
    // The listing is complete: "no agents registered" (or []) when it had no row.
    void finish();
    // The listing stopped on a failure: rows already written stay and a JSON array is closed,
    // but nothing claims the registry is empty.
    void abandon();

private:
    std::ostream& out_;
    bool json_;
    bool probed_;
    std::size_t rows_ = 0;
    FixedColumns table_;
    std::optional<JsonArrayStream> array_;
    // One row's cells, reused from row to row, and the texts of the cells that are not stored
    // as text.
    std::vector<std::string_view> cells_;
    std::string id_, address_, pid_, started_;
};

// The member "id" and the others of one row, as --json writes it.
Json agent_json(const AgentRow& row, ProbeAnswer answer);

// Why prune leaves a row of an ended process, for a note: "kept ID: its process PID is gone,
// but ..." ("would keep ID: ..." for a dry run).
std::string kept_note(const KeptAgent& kept, bool dry_run);

}  // namespace qor::cli
