// What qor doctor finds in a home: one finding per problem, each with its severity, a stable
// code, the check that found it, the path it is about, a hint for the person reading it and,
// when qor doctor --fix can mend it safely, the fix.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::cli {

enum class Severity { Error, Warning, Info };

// "error", "warning", "info".
std::string_view severity_text(Severity severity) noexcept;

// What qor doctor --fix does for a finding; every one loses nothing.
struct Fix {
    enum class Kind {
        WriteMarker,   // path: the perch; the marker written, since messages wait
        RemoveMarker,  // path: the perch; the marker removed, since none waits (or no spool is there)
        MakePrivate,   // path: a file; its mode made 0600
        PruneRow,      // path: the registry; the row of agent_id removed by qor prune's rule
        RepairSpool,   // path: the perch; its broken spool set aside and salvaged (qor spool repair)
        MoveSpool,     // path: the perch; its spool moved to the perch `to`, which has none
    };
    Kind kind = Kind::WriteMarker;
    std::filesystem::path path;
    std::filesystem::path to;  // MoveSpool
    std::string agent_id;      // PruneRow
};

// One line that says what the fix does, for --fix and --dry-run.
std::string fix_text(const Fix& fix);

// check is one of the fixed names: "home", "owlery", "sqlite", "registry", "agent", "perch",
// "spool", "marker", "settings", "permissions", "leftover". code is one of the codes listed in
// doc/command-line.md, the same for every finding of its kind. path is empty for a finding
// that is about no file (the SQLite the program runs on).
struct Finding {
    Severity severity = Severity::Info;
    std::string code;
    std::string check;
    std::filesystem::path path;
    std::string message;
    std::string hint;        // what to do about it, or empty
    std::optional<Fix> fix;  // what --fix does about it

    Finding& with_hint(std::string text) {
        hint = std::move(text);
        return *this;
    }
    // The fix, and as the hint that --fix does it.
    Finding& fixed_by(Fix action) {
        hint = "qor doctor --fix: " + fix_text(action);
        fix = std::move(action);
        return *this;
    }
};

// The findings in the order the checks made them.
class Findings {
public:
    Finding& add(Severity severity, std::string_view code, std::string_view check, const std::filesystem::path& path,
                 std::string message);
    Finding& error(std::string_view code, std::string_view check, const std::filesystem::path& path,
                   std::string message) {
        return add(Severity::Error, code, check, path, std::move(message));
    }
    Finding& warning(std::string_view code, std::string_view check, const std::filesystem::path& path,
                     std::string message) {
        return add(Severity::Warning, code, check, path, std::move(message));
    }
    Finding& info(std::string_view code, std::string_view check, const std::filesystem::path& path,
                  std::string message) {
        return add(Severity::Info, code, check, path, std::move(message));
    }

    // Gives the last finding, when it says the spool of perch is no database or fails
    // SQLite's check, the fix that repairs it.
    void mark_last_broken_spool(const std::filesystem::path& perch);

    const std::vector<Finding>& all() const noexcept { return findings_; }
    // True when an error or a warning was found: the home needs someone's attention.
    bool needs_attention() const noexcept;

private:
    // A deque would keep references stable too; a vector is enough since each reference is
    // used before the next finding is added.
    std::vector<Finding> findings_;
};

}  // namespace qor::cli
