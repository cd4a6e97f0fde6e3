/*
 * Writes the report piece by piece to a stream, as text or as JSON. The constructor of the chosen
 * form writes the head and the fixes, found counts each finding and passes it to write, and finish
 * calls close for the ending. Each of these steps flushes, so output appears while the checks
 * still run. Since findings are not kept, the JSON form lays out the enclosing object by hand and
 * tracks whether a comma is due.
 */
#include "doctor/doctor_output.h"

#include <string_view>
#include <utility>

#include "output/json_output.h"
#include "output/text_table.h"
#include "stores/store_reading.h"

namespace qor::cli {
namespace {

// The widths of the first two columns: "warning" and "permissions", the longest severity and
// check names, with a space after each.
constexpr std::size_t SEVERITY_WIDTH = 8;
constexpr std::size_t CHECK_WIDTH = 12;

// Text as long as the width or longer comes back unchanged, with no space after it, so a width
// must exceed the longest name in its column. "error" padded to 8 gets three spaces.
std::string padded(std::string_view text, std::size_t width) {
    std::string cell(text);
    if (cell.size() < width) cell.append(width - cell.size(), ' ');
    return cell;
}

std::string counted(std::size_t count, std::string_view what) {
    return std::to_string(count) + " " + std::string(what) + (count == 1 ? "" : "s");
}

// value as write_json lays it out, every line after the first indented by indent more spaces,
// so that it sits as a member or an element of an enclosing value laid out the same way.
std::string nested_json(const Json& value, std::size_t indent) {
    // Bytes that are not valid UTF-8 are replaced, since a strict dump would throw in the middle
    // of the report.
    const std::string text = value.dump(2, ' ', false, Json::error_handler_t::replace);
    std::string nested;
    nested.reserve(text.size() + 64);
    for (const char c : text) {
        nested += c;
        // JSON escapes a line break inside a string, so each one met here is layout, and indenting
        // after it changes no value.
        if (c == '\n') nested.append(indent, ' ');
    }
    return nested;
}

Json fixes_json(const std::vector<FixOutcome>& fixes, bool dry_run) {
    Json done = Json::array();
    for (const FixOutcome& outcome : fixes) {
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
    return done;
}

Json finding_json(const Finding& finding) {
    Json entry = Json::object();
    entry["severity"] = std::string(severity_text(finding.severity));
    entry["code"] = finding.code;
    entry["check"] = finding.check;
    entry["path"] = path_text(finding.path);
    entry["message"] = finding.message;
    entry["hint"] = finding.hint.empty() ? Json() : Json(finding.hint);
    entry["fix"] = finding.fix ? Json(fix_text(*finding.fix)) : Json();
    return entry;
}

class TextReport final : public DoctorReport {
public:
    TextReport(std::ostream& out, const ReportHead& head) : out_(out), home_(head.home) {
        if (head.fixes != nullptr) {
            for (const FixOutcome& outcome : *head.fixes) {
                const std::string what = fix_text(outcome.fix);
                // The dry run is asked about first: its outcomes are not done and carry no error,
                // so they would otherwise read as failures without a reason.
                if (head.dry_run) out_ << "would fix: " << what << '\n';
                else if (outcome.done) out_ << "fixed: " << what << '\n';
                else out_ << "not fixed: " << what << ": " << printable(outcome.error) << '\n';
                for (const std::string& line : outcome.said) out_ << "    " << line << '\n';
            }
            if (head.fixes->empty()) out_ << "nothing to fix\n";
        }
        out_.flush();
    }

private:
    void write(const Finding& finding) override {
        line_ = padded(severity_text(finding.severity), SEVERITY_WIDTH);
        line_ += padded(finding.check, CHECK_WIDTH);
        if (!finding.path.empty()) {
            line_ += printable(path_text(finding.path));
            line_ += ": ";
        }
        line_ += printable(finding.message);
        line_ += '\n';
        // An info finding prints no hint in this form; the JSON form still carries it.
        if (!finding.hint.empty() && finding.severity != Severity::Info) {
            line_.append(SEVERITY_WIDTH, ' ');
            line_ += "hint: ";
            line_ += printable(finding.hint);
            line_ += '\n';
        }
        out_ << line_;
        out_.flush();
    }

    void close(const Counts& counts) override {
        // Counts of 1, 0 and 2 give "1 error, 0 warnings, 2 info in" and then the home.
        out_ << counted(counts[0], "error") << ", " << counted(counts[1], "warning") << ", " << counts[2]
             << " info in " << printable(path_text(home_)) << '\n';
        out_.flush();
    }

    std::ostream& out_;
    std::filesystem::path home_;
    std::string line_;  // kept, so that the lines reuse its buffer
};

class JsonReport final : public DoctorReport {
public:
    JsonReport(std::ostream& out, const ReportHead& head) : out_(out) {
        out_ << "{\n  \"home\": " << nested_json(Json(path_text(head.home)), 2) << ",\n  \"sqlite_version\": "
             << nested_json(Json(head.sqlite_version), 2) << ",\n";
        if (head.fixes != nullptr) out_ << "  \"fixes\": " << nested_json(fixes_json(*head.fixes, head.dry_run), 2) << ",\n";
        out_ << "  \"findings\": [";
        out_.flush();
    }
    JsonReport(const JsonReport&) = delete;
    JsonReport& operator=(const JsonReport&) = delete;
    // Closed also when the run ends early (a fatal error on the way), so the output stays
    // JSON; the exit status says that the report is not whole.
    ~JsonReport() override {
        // This must stand in this class's destructor: when the base's runs, this close can no
        // longer be reached. Empty counts will do, as it does not read them.
        if (!finished()) close({});
    }

private:
    void write(const Finding& finding) override {
        // The separator goes before an element, so no comma is left over wherever the report ends.
        out_ << (empty_ ? "\n    " : ",\n    ") << nested_json(finding_json(finding), 4);
        empty_ = false;
        out_.flush();
    }

    void close(const Counts&) override {
        out_ << (empty_ ? "]\n}\n" : "\n  ]\n}\n");
        out_.flush();
    }

    std::ostream& out_;
    bool empty_ = true;
};

}  // namespace

void DoctorReport::found(const Finding& finding) {
    if (finished_) return;
    // The index relies on the order Error, Warning, Info in Severity; needs_attention adds the
    // first two counts.
    ++counts_[static_cast<std::size_t>(finding.severity)];
    write(finding);
}

void DoctorReport::finish() {
    if (finished_) return;
    // Set before close, so that if close throws, JsonReport's destructor does not write a second
    // ending.
    finished_ = true;
    close(counts_);
}

// The report keeps a reference to out, and the JSON form may write to it while being destroyed, so
// out must outlive the report. head and its fixes are read only during construction.
std::unique_ptr<DoctorReport> start_doctor_report(std::ostream& out, const ReportHead& head, bool json) {
    if (json) return std::make_unique<JsonReport>(out, head);
    return std::make_unique<TextReport>(out, head);
}

}  // namespace qor::cli
