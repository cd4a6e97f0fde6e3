// qor doctor --fix: what is safe to mend in a home, done for the findings that carry a fix
// (doctor_findings.h), each said in one line; with dry_run only said.
#pragma once

#include <string>
#include <vector>

#include <qor/owlery.h>

#include "doctor/doctor_findings.h"

namespace qor::cli {

struct FixOutcome {
    Fix fix;
    std::string code;           // of the finding the fix is for
    bool done = false;          // false for a dry run, or a fix that failed or was not needed
    std::string error;          // why it failed, or was left (empty: done, or a dry run)
    std::vector<std::string> said;  // what a repair said it saved and could not
};

// Each distinct fix of findings once, in the order of the findings.
std::vector<FixOutcome> apply_fixes(const Home& home, const std::vector<Finding>& findings, bool dry_run);

}  // namespace qor::cli
