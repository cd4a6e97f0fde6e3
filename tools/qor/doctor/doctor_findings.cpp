#include "doctor/doctor_findings.h"

#include <algorithm>
#include <utility>

namespace qor::cli {

std::string_view severity_text(Severity severity) noexcept {
    switch (severity) {
        case Severity::Error: return "error";
        case Severity::Warning: return "warning";
        case Severity::Info: return "info";
    }
    return "info";
}

void Findings::add(Severity severity, std::string_view check, const std::filesystem::path& path, std::string message) {
    findings_.push_back({severity, std::string(check), path, std::move(message)});
}

bool Findings::needs_attention() const noexcept {
    return std::any_of(findings_.begin(), findings_.end(),
                       [](const Finding& finding) { return finding.severity != Severity::Info; });
}

}  // namespace qor::cli
