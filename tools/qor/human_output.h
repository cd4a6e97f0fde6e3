// The human forms of the commands: aligned tables and short lines, every stored text made
// printable on one line (see text_table.h), long bodies cut.
#pragma once

#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <qor/delivery.h>

#include "records.h"

namespace qor::cli {

void write_route(std::ostream& out, DeliveryRoute route, std::string_view owl_id);

}  // namespace qor::cli
