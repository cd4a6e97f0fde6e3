// The two forms of qor doctor's report.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>

#include "doctor/doctor_findings.h"

namespace qor::cli {

struct DoctorReport {
    std::filesystem::path home;
    std::string sqlite_version;  // the version of the SQLite the program runs on
    Findings findings;
};

// One line per finding, "SEVERITY  CHECK  PATH: MESSAGE" with the first two columns aligned
// and every text printable, then a line that counts them.
void write_doctor(std::ostream& out, const DoctorReport& report);

// {"home": ..., "sqlite_version": ..., "findings": [{"severity", "check", "path", "message"},
// ...]}, every member a string ("path" empty when the finding is about no file).
void write_doctor_json(std::ostream& out, const DoctorReport& report);

}  // namespace qor::cli
