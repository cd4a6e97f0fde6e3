#include "human_output.h"

#include "text_table.h"

namespace qor::cli {

void write_route(std::ostream& out, DeliveryRoute route, std::string_view owl_id) {
    const std::string owl = printable(owl_id);
    switch (route) {
        case DeliveryRoute::Live: out << "live (sent to " << owl << " over its connection)\n"; return;
        case DeliveryRoute::Spooled: out << "spooled (queued in the spool of " << owl << ")\n"; return;
    }
}

}  // namespace qor::cli
