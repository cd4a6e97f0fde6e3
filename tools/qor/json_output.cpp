/*
 * Builds the JSON values that the commands print from the records they have read. The builders
 * only assemble values; write_json makes the text, so a string with invalid UTF-8 stays as it is
 * until then. Json keeps its members in insertion order, which makes the order of the assignments
 * below the order in the output: moving one changes what readers see.
 */
#include "json_output.h"

#include "store_reading.h"

namespace qor::cli {
namespace {

// The stored type decides, not the column: an integer 5 becomes 5 and a text 5 becomes "5". JSON
// has no blob, so one goes through blob_literal first. An infinite Real ends up as null when
// dumped, since JSON cannot write it.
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

Json home_json(const HomeChoice& choice) {
    Json json = Json::object();
    json["home"] = path_text(choice.home);
    json["source"] = std::string(choice.source);
    return json;
}

Json agents_json(const std::vector<AgentRow>& agents) {
    // Starts as an explicit array because a default Json is null: with no agents the output is []
    // rather than null. The other list builders do the same.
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

Json spool_json(const std::vector<SpoolMessage>& messages) {
    Json json = Json::array();
    for (const SpoolMessage& message : messages) {
        Json row = Json::object();
        row["id"] = stored_json(message.id);
        row["from_id"] = stored_json(message.from_id);
        row["body"] = stored_json(message.body);
        row["created_at"] = stored_json(message.created_at);
        row["ttl_seconds"] = stored_json(message.ttl_seconds);
        row["delivered"] = stored_json(message.delivered);
        row["deferred"] = stored_json(message.deferred);
        json.push_back(std::move(row));
    }
    return json;
}

Json counts_json(const std::vector<PerchCount>& counts) {
    Json json = Json::array();
    for (const PerchCount& count : counts) {
        Json row = Json::object();
        row["owl"] = count.owl;
        row["perch"] = path_text(count.perch);
        row["messages"] = count.messages;
        row["undelivered"] = count.undelivered;
        row["marker"] = count.marker;
        json.push_back(std::move(row));
    }
    return json;
}

void write_json(std::ostream& out, const Json& value) {
    // The replace handler matters here: with the default strict one, dump throws on the first
    // string that is not valid UTF-8, and a single such message would cost the whole listing.
    out << value.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
}

}  // namespace qor::cli
