/*
 * Serialises in one dump, replacing invalid UTF-8 instead of throwing.
 */
#include "output/json_output.h"

namespace qor::cli {

void write_json(std::ostream& out, const Json& value) {
    out << value.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
}

}  // namespace qor::cli
