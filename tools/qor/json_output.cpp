#include "json_output.h"

#include "store_reading.h"

namespace qor::cli {
namespace {

Json stored_json(const StoredValue& value) {
    switch (value.type) {
        case StoredValue::Type::Null: return nullptr;
        case StoredValue::Type::Integer: return value.integer;
        case StoredValue::Type::Real: return value.real;
        case StoredValue::Type::Text: return value.bytes;
        case StoredValue::Type::Blob: return blob_literal(value.bytes);
    }
    return nullptr;
}

Json liveness_json(Liveness liveness) {
    switch (liveness) {
        case Liveness::Alive: return true;
        case Liveness::Gone: return false;
        case Liveness::NotAPid: return nullptr;
    }
    return nullptr;
}

}  // namespace

Json agents_json(const std::vector<AgentRow>& agents) {
    Json json = Json::array();
    for (const AgentRow& agent : agents) {
        Json row = Json::object();
        row["id"] = stored_json(agent.id);
        row["address"] = stored_json(agent.address);
        row["pid"] = stored_json(agent.pid);
        row["started"] = stored_json(agent.started);
        row["alive"] = liveness_json(agent.liveness);
        row["loopback"] = agent.loopback;
        json.push_back(std::move(row));
    }
    return json;
}

Json ids_json(const std::vector<std::string>& ids) {
    Json json = Json::array();
    for (const std::string& id : ids) json.push_back(id);
    return json;
}

Json route_json(DeliveryRoute route) {
    Json json = Json::object();
    json["route"] = std::string(to_string(route));
    return json;
}

void write_json(std::ostream& out, const Json& value) {
    out << value.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
}

}  // namespace qor::cli
