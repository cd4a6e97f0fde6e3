// What qor doctor finds in a home: one finding per problem, each with its severity, the
// check that found it and the path it is about.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qor::cli {

enum class Severity { Error, Warning, Info };

// "error", "warning", "info".
std::string_view severity_text(Severity severity) noexcept;

// check is one of the fixed names: "home", "owlery", "sqlite", "registry", "agent", "perch",
// "spool", "marker", "settings", "permissions", "leftover". path is empty for a finding that
// is about no file (the SQLite the program runs on).
struct Finding {
    Severity severity = Severity::Info;
    std::string check;
    std::filesystem::path path;
    std::string message;
};

// The findings in the order the checks made them.
class Findings {
public:
    void add(Severity severity, std::string_view check, const std::filesystem::path& path, std::string message);
    void error(std::string_view check, const std::filesystem::path& path, std::string message) {
        add(Severity::Error, check, path, std::move(message));
    }
    void warning(std::string_view check, const std::filesystem::path& path, std::string message) {
        add(Severity::Warning, check, path, std::move(message));
    }
    void info(std::string_view check, const std::filesystem::path& path, std::string message) {
        add(Severity::Info, check, path, std::move(message));
    }

    const std::vector<Finding>& all() const noexcept { return findings_; }
    // True when an error or a warning was found: the home needs someone's attention.
    bool needs_attention() const noexcept;

private:
    std::vector<Finding> findings_;
};

}  // namespace qor::cli
