#include "doctor/doctor_output.h"

#include <array>
#include <cstddef>

#include "output/json_output.h"
#include "output/text_table.h"
#include "stores/store_reading.h"

namespace qor::cli {
namespace {

std::string padded(std::string_view text, std::size_t width) {
    std::string cell(text);
    if (cell.size() < width) cell.append(width - cell.size(), ' ');
    return cell;
}

std::string counted(std::size_t count, std::string_view what) {
    return std::to_string(count) + " " + std::string(what) + (count == 1 ? "" : "s");
}

}  // namespace

void write_doctor(std::ostream& out, const DoctorReport& report, const std::optional<std::vector<FixOutcome>>& fixes,
                  bool dry_run) {
    if (fixes) {
        for (const FixOutcome& outcome : *fixes) {
            const std::string what = fix_text(outcome.fix);
            if (dry_run) out << "would fix: " << what << '\n';
            else if (outcome.done) out << "fixed: " << what << '\n';
            else out << "not fixed: " << what << ": " << printable(outcome.error) << '\n';
            for (const std::string& line : outcome.said) out << "    " << line << '\n';
        }
        if (fixes->empty()) out << "nothing to fix\n";
    }
    std::array<std::size_t, 3> counts{};
    for (const Finding& finding : report.findings.all()) {
        ++counts[static_cast<std::size_t>(finding.severity)];
        out << padded(severity_text(finding.severity), 8) << padded(finding.check, 12);
        if (!finding.path.empty()) out << printable(path_text(finding.path)) << ": ";
        out << printable(finding.message) << '\n';
        if (!finding.hint.empty() && finding.severity != Severity::Info)
            out << padded("", 8) << "hint: " << printable(finding.hint) << '\n';
    }
    out << counted(counts[0], "error") << ", " << counted(counts[1], "warning") << ", " << counts[2] << " info in "
        << printable(path_text(report.home)) << '\n';
}

void write_doctor_json(std::ostream& out, const DoctorReport& report,
                       const std::optional<std::vector<FixOutcome>>& fixes, bool dry_run) {
    Json json = Json::object();
    json["home"] = path_text(report.home);
    json["sqlite_version"] = report.sqlite_version;
    if (fixes) {
        Json done = Json::array();
        for (const FixOutcome& outcome : *fixes) {
            Json entry = Json::object();
            entry["code"] = outcome.code;
            entry["action"] = fix_text(outcome.fix);
            entry["path"] = path_text(outcome.fix.path);
            entry["done"] = !dry_run && outcome.done;
            entry["error"] = outcome.error.empty() ? Json() : Json(outcome.error);
            Json said = Json::array();
            for (const std::string& line : outcome.said) said.push_back(line);
            entry["said"] = std::move(said);
            done.push_back(std::move(entry));
        }
        json["fixes"] = std::move(done);
    }
    Json findings = Json::array();
    for (const Finding& finding : report.findings.all()) {
        Json entry = Json::object();
        entry["severity"] = std::string(severity_text(finding.severity));
        entry["code"] = finding.code;
        entry["check"] = finding.check;
        entry["path"] = path_text(finding.path);
        entry["message"] = finding.message;
        entry["hint"] = finding.hint.empty() ? Json() : Json(finding.hint);
        entry["fix"] = finding.fix ? Json(fix_text(*finding.fix)) : Json();
        findings.push_back(std::move(entry));
    }
    json["findings"] = std::move(findings);
    write_json(out, json);
}

}  // namespace qor::cli
