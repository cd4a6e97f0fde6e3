#include "human_output.h"

#include <charconv>

#include "store_reading.h"
#include "text_table.h"

namespace qor::cli {
namespace {

std::string stored_text(const StoredValue& value) {
    switch (value.type) {
        case StoredValue::Type::Null: return "NULL";
        case StoredValue::Type::Integer: return std::to_string(value.integer);
        case StoredValue::Type::Real: {
            char buffer[64];
            const auto written = std::to_chars(buffer, buffer + sizeof buffer, value.real);
            return std::string(buffer, written.ptr);
        }
        case StoredValue::Type::Text: return printable(value.bytes);
        case StoredValue::Type::Blob: return blob_literal(value.bytes);
    }
    return {};
}

std::string liveness_text(Liveness liveness) {
    switch (liveness) {
        case Liveness::Alive: return "yes";
        case Liveness::Gone: return "no";
        case Liveness::NotAPid: return "not a pid";
    }
    return {};
}

std::string yes_no(bool value) { return value ? "yes" : "no"; }

}  // namespace

void write_agents(std::ostream& out, const std::vector<AgentRow>& agents) {
    if (agents.empty()) {
        out << "no agents registered\n";
        return;
    }
    TextTable table({{"ID"}, {"ADDRESS"}, {"PID", Align::Right}, {"STARTED"}, {"ALIVE"}, {"LOOPBACK"}});
    for (const AgentRow& agent : agents)
        table.add_row({stored_text(agent.id), stored_text(agent.address), stored_text(agent.pid),
                       stored_text(agent.started), liveness_text(agent.liveness), yes_no(agent.loopback)});
    table.write(out);
}

void write_pruned(std::ostream& out, const std::vector<std::string>& removed) {
    if (removed.empty()) {
        out << "no rows of ended processes\n";
        return;
    }
    for (const std::string& id : removed) out << "removed " << printable(id) << '\n';
}

void write_route(std::ostream& out, DeliveryRoute route, std::string_view owl_id) {
    const std::string owl = printable(owl_id);
    switch (route) {
        case DeliveryRoute::Live: out << "live (sent to " << owl << " over its connection)\n"; return;
        case DeliveryRoute::Spooled: out << "spooled (queued in the spool of " << owl << ")\n"; return;
    }
}

}  // namespace qor::cli
