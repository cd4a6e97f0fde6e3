// qor doctor's look at the perches under the owlery: flat ones, owlery / OWL, and nested
// ones, owlery / PARENT / "nested" / OWL, each with its spool.db and .has-messages marker.
#pragma once

#include <qor/owlery.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "doctor/doctor_findings.h"
#include "doctor/doctor_sqlite.h"

namespace qor::cli {

// Checks every perch directory under owlery. registered: the ids in the registry, or nothing
// when they could not be read (no perch is then said to be unregistered). Each spool's pages
// are checked too, unless integrity is Skipped.
void check_perches(const Home& home, const std::optional<std::set<std::string>>& registered,
                   IntegrityCheck integrity, Findings& findings);

}  // namespace qor::cli
