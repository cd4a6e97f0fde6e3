// qor doctor's look at the agent registry, owlery / ".registry".
#pragma once

#include <qor/owlery.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "doctor/doctor_findings.h"
#include "doctor/doctor_sqlite.h"

namespace qor::cli {

// Checks the registry's file, schema and rows (its pages as well, unless integrity is
// Skipped). Returns the ids of the registered agents (none
// when there is no registry), or nothing when they could not be read.
std::optional<std::set<std::string>> check_registry(const Home& home, IntegrityCheck integrity, Findings& findings);

}  // namespace qor::cli
