// The two forms of qor doctor's report.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>

#include <optional>
#include <vector>

#include "doctor/doctor_findings.h"
#include "doctor/doctor_fix.h"

namespace qor::cli {

struct DoctorReport {
    std::filesystem::path home;
    std::string sqlite_version;  // the version of the SQLite the program runs on
    Findings findings;
};

// With fixes (qor doctor --fix), first one line per fix: "fixed: ", "would fix: " (dry_run)
// or "not fixed: " with what it does, and why not. Then one line per finding, "SEVERITY  CHECK
// PATH: MESSAGE" with the first two columns aligned and every text printable, each followed by
// an indented "hint: " line when it has one, then a line that counts them.
void write_doctor(std::ostream& out, const DoctorReport& report, const std::optional<std::vector<FixOutcome>>& fixes,
                  bool dry_run);

// {"home": ..., "sqlite_version": ..., "fixes": [...] (with --fix only), "findings":
// [{"severity", "code", "check", "path", "message", "hint", "fix"}, ...]}: "hint" and "fix"
// (what --fix would do) a string or null, every other member a string ("path" empty when the
// finding is about no file). A fix: {"code", "action", "path", "done", "error", "said"}.
void write_doctor_json(std::ostream& out, const DoctorReport& report,
                       const std::optional<std::vector<FixOutcome>>& fixes, bool dry_run);

}  // namespace qor::cli
