#include "output/agents_output.h"

#include <string_view>

#include "base/utf8.h"
#include "inspection/home_inspection.h"
#include "output/stored_literal.h"
#include "output/text_table.h"

namespace qor::cli {
namespace {

// Wide enough for the usual values whole: an RFC 3339 time, a pid up to 4294967295, an IPv4
// address with its port; a longer id or address is cut with "…" (the JSON form never is).
std::vector<FixedColumn> agent_columns(bool probed) {
    std::vector<FixedColumn> columns = {{"ID", 24},      {"ADDRESS", 21}, {"PID", 10, Align::Right},
                                        {"STARTED", 20}, {"ALIVE", 9},    {"LOOPBACK", 8},
                                        {"SHARED", 6}};
    if (probed) columns.push_back({"ANSWERED", 8});
    return columns;
}

// A stored value as a table cell: a text as it is (the table makes it printable), other
// types as SQL writes them.
std::string_view stored_cell(const SqliteValue& value, std::string& buffer) {
    if (value.type == SqliteType::Text) return value.bytes;
    buffer = sql_literal(value);
    return buffer;
}

std::string_view liveness_cell(Liveness liveness) {
    switch (liveness) {
        case Liveness::Alive: return "yes";
        case Liveness::Gone: return "no";
        case Liveness::NotAPid: return "not a pid";
    }
    return {};
}

std::string_view answer_cell(ProbeAnswer answer) {
    switch (answer) {
        case ProbeAnswer::NotTried: return "-";
        case ProbeAnswer::Answered: return "yes";
        case ProbeAnswer::Silent: return "no";
    }
    return {};
}

std::string_view yes_no(bool value) { return value ? "yes" : "no"; }

// A column meant to hold text: the text, or null with "<name>_stored" saying what is there.
struct TextField {
    Json value;
    Json stored;
};

TextField text_field(const SqliteValue& value) {
    if (value.type == SqliteType::Text && is_valid_utf8(value.bytes)) return {value.bytes, nullptr};
    return {nullptr, sql_literal(value)};
}

// The pid as the router reads it: an integer from 0 to 4294967295; anything else is null and
// shown by "pid_stored".
TextField pid_field(const SqliteValue& pid) {
    if (registry_pid(pid)) return {pid.integer, nullptr};
    return {nullptr, sql_literal(pid)};
}

Json alive_json(Liveness liveness) {
    switch (liveness) {
        case Liveness::Alive: return true;
        case Liveness::Gone: return false;
        case Liveness::NotAPid: return nullptr;
    }
    return nullptr;
}

Json answer_json(ProbeAnswer answer) {
    switch (answer) {
        case ProbeAnswer::NotTried: return nullptr;
        case ProbeAnswer::Answered: return true;
        case ProbeAnswer::Silent: return false;
    }
    return nullptr;
}

}  // namespace

AgentsOutput::AgentsOutput(std::ostream& out, bool json, bool probed)
    : out_(out), json_(json), probed_(probed), table_(out, agent_columns(probed)) {}

void AgentsOutput::add(const AgentRow& row, ProbeAnswer answer) {
    if (json_) {
        if (!array_) array_.emplace(out_);
        array_->add(agent_json(row, answer));
        ++rows_;
        return;
    }
    if (rows_++ == 0) table_.write_header();
    cells_.clear();
    cells_.push_back(stored_cell(row.id, id_));
    cells_.push_back(stored_cell(row.address, address_));
    cells_.push_back(stored_cell(row.pid, pid_));
    cells_.push_back(stored_cell(row.started, started_));
    cells_.push_back(liveness_cell(row.liveness));
    cells_.push_back(yes_no(row.live_address.has_value()));
    cells_.push_back(yes_no(row.shared_address));
    if (probed_) cells_.push_back(answer_cell(answer));
    table_.write_row(cells_);
}

void AgentsOutput::finish() {
    if (json_) {
        if (!array_) array_.emplace(out_);
        array_->finish();
        return;
    }
    if (rows_ == 0) out_ << "no agents registered\n";
}

void AgentsOutput::abandon() {
    if (array_) array_->finish();
}

Json agent_json(const AgentRow& row, ProbeAnswer answer) {
    const TextField id = text_field(row.id);
    const TextField address = text_field(row.address);
    const TextField pid = pid_field(row.pid);
    const TextField started = text_field(row.started);
    Json json = Json::object();
    json["id"] = id.value;
    json["address"] = address.value;
    json["pid"] = pid.value;
    json["started"] = started.value;
    json["alive"] = alive_json(row.liveness);
    json["loopback"] = row.live_address.has_value();
    json["shared_address"] = row.shared_address;
    json["answered"] = answer_json(answer);
    json["id_stored"] = id.stored;
    json["address_stored"] = address.stored;
    json["pid_stored"] = pid.stored;
    json["started_stored"] = started.stored;
    return json;
}

std::string kept_note(const KeptAgent& kept, bool dry_run) {
    const GoneAgent& row = kept.row;
    const std::string address = printable(row.address.value_or(""));
    std::string why;
    switch (kept.because) {
        case KeptBecause::Answers: why = "something answers at " + address; break;
        case KeptBecause::AddressNotText: why = "its address is not text, so no send ever connects to it"; break;
        case KeptBecause::AddressUnparsable:
            // Quoted, as send quotes it: blanks around an address are a common reason.
            why = "its address \"" + address + "\" is not an IP address and port, so no send ever connects to it";
            break;
        case KeptBecause::NotLoopback:
            why = "its address " + address + " is not a loopback address, so no send ever connects to it";
            break;
    }
    return std::string(dry_run ? "would keep " : "kept ") + printable(row.id) + ": its process " +
           std::to_string(row.pid) + " is gone, but " + why;
}

}  // namespace qor::cli
