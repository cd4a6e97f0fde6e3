// qor doctor's look at the perches under the owlery: flat ones, owlery / OWL, and nested
// ones, owlery / PARENT / "nested" / OWL, each with its spool.db and .has-messages marker.
#pragma once

#include <qor/owlery.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "doctor/doctor_findings.h"

namespace qor::cli {

// Checks every perch directory under owlery. registered: the ids in the registry, or nothing
// when they could not be read (no perch is then said to be unregistered).
void check_perches(const Home& home, const std::optional<std::set<std::string>>& registered,
                   Findings& findings);

}  // namespace qor::cli
