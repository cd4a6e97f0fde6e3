#include "json_output.h"

namespace qor::cli {

Json route_json(DeliveryRoute route) {
    Json json = Json::object();
    json["route"] = std::string(to_string(route));
    return json;
}

void write_json(std::ostream& out, const Json& value) {
    out << value.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
}

}  // namespace qor::cli
