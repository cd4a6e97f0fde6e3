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

// Where the findings go, one at a time and in the order the checks make them: a report that
// prints each at once (doctor_output.h), or a list that keeps them for --fix.
class FindingSink {
public:
    virtual ~FindingSink() = default;
    virtual void found(const Finding& finding) = 0;
};

// A FindingSink that keeps every finding.
class KeptFindings : public FindingSink {
public:
    void found(const Finding& finding) override { kept_.push_back(finding); }
    const std::vector<Finding>& all() const noexcept { return kept_; }

private:
    std::vector<Finding> kept_;
};

// The findings of one check of a home, handed to a sink as they are made. The finding made last
// can still gain its hint or fix (the reference add returns, mark_last_broken_spool), so it
// is held until the next one is added or settle() is called; the checks settle before work
// that may take long (a store's integrity check), so that nothing found waits behind it.
class Findings {
public:
    explicit Findings(FindingSink& sink) : sink_(sink) {}
    Findings(const Findings&) = delete;
    Findings& operator=(const Findings&) = delete;

    // The reference is good until the next add or settle.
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
    // SQLite's check, the fix that repairs it. REQUIRES: not settled since it was added.
    void mark_last_broken_spool(const std::filesystem::path& perch);

    // Hands the finding held back, if any, to the sink. The check of a home ends with it.
    void settle();

    // How many findings were made so far, the one held back included.
    std::size_t count() const noexcept { return count_; }

private:
    FindingSink& sink_;
    std::optional<Finding> last_;
    std::size_t count_ = 0;
};

}  // namespace qor::cli
