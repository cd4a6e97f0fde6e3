// The forms in which qor send reports a delivery: the route and, for a spooled message, why it
// did not go live; and the notes on what the run created, which point at a mistyped id.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include <qor/delivery.h>

#include "output/json_output.h"

namespace qor::cli {

// "live (sent to OWL over its connection)", or "spooled (" the reason in words ")", such as
// "spooled (not registered)" or "spooled (connection refused; process gone, row removed)".
std::string route_line(const DeliveryReport& report, std::string_view owl_id);
void write_route(std::ostream& out, const DeliveryReport& report, std::string_view owl_id);

// {"route", "reason", "detail", "row_removed"}: the route and reason names of
// qor/delivery.h, the detail as a string or null when there is none, row_removed a boolean.
Json route_json(const DeliveryReport& report);

// What a send finds before it delivers, to tell afterwards what the delivery created.
struct SendPlaces {
    std::filesystem::path home;
    std::filesystem::path perch;  // the recipient's perch

    // Which of them exist now.
    struct Existing {
        bool home = false;
        bool perch = false;
    };
    Existing existing() const;
};

// A line "qor: note: ..." on err for the home and for the perch that did not exist before the
// delivery and do now: a new perch means that nothing had been delivered to that id before,
// which is what a typo in it looks like.
void write_creation_notes(std::ostream& err, const SendPlaces& places, SendPlaces::Existing before,
                          std::string_view owl_id);

}  // namespace qor::cli
