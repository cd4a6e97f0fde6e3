// The two forms of qor doctor's report, each written as the findings come: nothing is held
// but the counts, so a home of many perches prints its first finding at once and its report
// needs no memory of the ones before.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "doctor/doctor_findings.h"
#include "doctor/doctor_fix.h"

namespace qor::cli {

// What the report of one run is about, and what --fix did before it (nothing without --fix).
struct ReportHead {
    std::filesystem::path home;
    std::string sqlite_version;  // the version of the SQLite the program runs on
    const std::vector<FixOutcome>* fixes = nullptr;
    bool dry_run = false;
};

// A report that writes each finding when it is found, and flushes it, and counts them.
class DoctorReport : public FindingSink {
public:
    ~DoctorReport() override = default;

    void found(const Finding& finding) final;
    // Ends the report: the count line, or the JSON object's close. Later calls do nothing.
    void finish();
    // True when an error or a warning was found: the home needs someone's attention.
    bool needs_attention() const noexcept { return counts_[0] + counts_[1] > 0; }

protected:
    using Counts = std::array<std::size_t, 3>;  // by Severity: errors, warnings, info

    virtual void write(const Finding& finding) = 0;
    virtual void close(const Counts& counts) = 0;
    bool finished() const noexcept { return finished_; }

private:
    Counts counts_{};
    bool finished_ = false;
};

// Writes the head at once. The text form: with fixes, first one line per fix ("fixed: ",
// "would fix: " with dry_run, or "not fixed: " with what it does and why not), or "nothing to
// fix"; then one line per finding, "SEVERITY  CHECK       PATH: MESSAGE", the severity and the
// check in columns of fixed widths (8 and 12, wider than every severity and check name) and
// every text printable, each followed by an indented "hint: " line when it has one; at the end
// a line that counts them.
//
// The JSON form: {"home": ..., "sqlite_version": ..., "fixes": [...] (with --fix only),
// "findings": [{"severity", "code", "check", "path", "message", "hint", "fix"}, ...]}: "hint"
// and "fix" (what --fix would do) a string or null, every other member a string ("path" empty
// when the finding is about no file). A fix: {"code", "action", "path", "done", "error",
// "said"}. Laid out as json_output.h's write_json lays out the whole object; closed by finish,
// or when the report goes without it, so the output stays JSON on every path.
std::unique_ptr<DoctorReport> start_doctor_report(std::ostream& out, const ReportHead& head, bool json);

}  // namespace qor::cli
