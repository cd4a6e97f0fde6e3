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

void write_doctor(std::ostream& out, const DoctorReport& report) {
    std::array<std::size_t, 3> counts{};
    for (const Finding& finding : report.findings.all()) {
        ++counts[static_cast<std::size_t>(finding.severity)];
        out << padded(severity_text(finding.severity), 8) << padded(finding.check, 12);
        if (!finding.path.empty()) out << printable(path_text(finding.path)) << ": ";
        out << printable(finding.message) << '\n';
    }
    out << counted(counts[0], "error") << ", " << counted(counts[1], "warning") << ", " << counts[2] << " info in "
        << printable(path_text(report.home)) << '\n';
}

void write_doctor_json(std::ostream& out, const DoctorReport& report) {
    Json json = Json::object();
    json["home"] = path_text(report.home);
    json["sqlite_version"] = report.sqlite_version;
    Json findings = Json::array();
    for (const Finding& finding : report.findings.all()) {
        Json entry = Json::object();
        entry["severity"] = std::string(severity_text(finding.severity));
        entry["check"] = finding.check;
        entry["path"] = path_text(finding.path);
        entry["message"] = finding.message;
        findings.push_back(std::move(entry));
    }
    json["findings"] = std::move(findings);
    write_json(out, json);
}

}  // namespace qor::cli
