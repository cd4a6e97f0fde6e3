/*
 * Supplies the wording for severities, fixes and hints, and hands findings to a sink one step
 * behind their making. add looks up the hint for the code in a fixed table and keeps the finding
 * in last_, where the caller may still change its hint or fix through the returned reference. The
 * next add, or settle, passes it on, so the sink gets findings in the order they were made. A
 * caller must settle after its last add, or that finding is not delivered.
 */
#include "doctor/doctor_findings.h"

#include <utility>

#include "output/text_table.h"
#include "stores/store_reading.h"

namespace qor::cli {

// The views point at string literals, so they stay valid however long a caller keeps them. The
// return after the switch serves a value that is none of the enumerators.
std::string_view severity_text(Severity severity) noexcept {
    switch (severity) {
        case Severity::Error: return "error";
        case Severity::Warning: return "warning";
        case Severity::Info: return "info";
    }
    return "info";
}

// Paths and the agent id are made printable here, so a caller can put the line straight into a
// report. Finding::fixed_by also builds the hint from it. fix.to is read only for MoveSpool and
// fix.agent_id only for PruneRow.
std::string fix_text(const Fix& fix) {
    const std::string path = printable(path_text(fix.path));
    switch (fix.kind) {
        case Fix::Kind::WriteMarker: return "write the .has-messages marker in " + path;
        case Fix::Kind::RemoveMarker: return "remove the .has-messages marker in " + path;
        case Fix::Kind::MakePrivate: return "make " + path + " private to its user (mode 0600)";
        case Fix::Kind::PruneRow: return "remove the row of " + quoted_text(fix.agent_id) + " as qor prune would";
        case Fix::Kind::RepairSpool: return "repair the spool in " + path + " as qor spool repair does";
        case Fix::Kind::MoveSpool: return "move the spool of " + path + " to " + printable(path_text(fix.to));
    }
    return "nothing";
}

namespace {

// What a person can do about a finding that --fix does not mend; empty for one that needs
// nothing.
std::string_view hint_for(std::string_view code) {
    struct Hint {
        std::string_view code;
        std::string_view text;
    };
    // Advice that depends on the code alone. A code whose callers set the hint themselves needs no
    // entry, such as marker_missing, which gets it through fixed_by. A caller can also replace an
    // entry: check_place leaves the text for perch_name_unsafe as it is here, while check_perch
    // puts its own over it for a reserved name.
    static constexpr Hint HINTS[] = {
        {"sqlite_mismatch", "link the program with qor's own SQLite (qor::qor_sqlite) and no other"},
        {"sqlite_unsafe", "build with the bundled SQLite (-DQOR_SQLITE=bundled)"},
        {"dir_link_loop", "point the link at a directory, or remove it"},
        {"dir_inaccessible", "give this user access to it, or choose another home with --home"},
        {"dir_dangling_link", "point the link at a directory, or remove it"},
        {"home_missing", "check --home and QOR_HOME; a sending command creates the home"},
        {"dir_not_a_directory", "move the file away; the library then creates the directory"},
        {"dir_unlistable", "give this user read access to it"},
        {"settings_not_regular", "move it away; the next save writes a settings file"},
        {"settings_not_json", "mend the file by hand, or run qor sync set, which keeps a copy and writes a new one"},
        {"settings_sync_invalid", "qor sync status names the member; qor sync set writes a valid record"},
        {"journal_left", "any write through the library rolls the transaction back; copy nothing meanwhile"},
        {"wal_orphan", "move the -wal away before anything creates the database again"},
        {"wal_left", "any command that writes the store takes the -wal in (qor spool purge, qor register)"},
        {"file_inaccessible", "give this user access to the directory that holds it"},
        {"file_unreadable", "give this user read and write access to it (chmod u+rw)"},
        {"perch_name_unsafe", "move the directory out of the owlery; no agent reads it"},
        {"spool_schema_unreadable", "qor spool repair OWL sets the spool aside and saves what can be read"},
        {"spool_no_table", "nothing: the next message spooled here creates the table"},
        {"spool_uncountable", "qor spool repair OWL sets the spool aside and saves what can be read"},
        {"spool_not_regular", "move it out of the perch; the next message creates a spool"},
        {"spool_unreadable", "give this user read access to it"},
        {"perch_inaccessible", "give this user access to the directory"},
        {"perch_not_a_directory", "move the file away"},
        {"perch_unlistable", "give this user read access to the directory"},
        {"row_id_not_text", "remove the row with the sqlite3 shell; no lookup can reach it"},
        {"row_pid_invalid", "qor unregister OWL removes the row; the agent registers again when it starts"},
        {"row_address_not_text", "qor unregister OWL removes the row; the agent registers again when it starts"},
        {"row_address_unparsable", "qor unregister OWL removes the row; the agent registers again when it starts"},
        {"row_address_not_loopback", "register the agent at a loopback address (127.0.0.1 or [::1])"},
        {"acl_not_private", "grant only yourself: icacls FILE /inheritance:r /grant:r \"%USERNAME%\":F"},
        {"row_dead", "nothing qor may do: no send tries its address; qor unregister OWL removes it"},
        {"address_shared", "unregister the rows of the agents that no longer listen there"},
        {"registry_schema_unreadable", "move .registry aside; agents register again when they start"},
        {"registry_no_table", "nothing: the next registration creates the table"},
        {"registry_column_missing", "move .registry aside; agents register again when they start"},
        {"registry_not_regular", "move it out of the owlery; the next registration creates a registry"},
        {"registry_rows_unreadable", "move .registry aside; agents register again when they start"},
        {"registry_not_a_database", "move .registry aside; agents register again when they start"},
        {"registry_corrupt", "move .registry aside; agents register again when they start"},
        {"store_unusable_path", "rename the directory to a UTF-8 name"},
        {"store_unopenable", "check the file's permissions and the disk"},
        {"store_unreadable", "check the file's permissions and the disk"},
    };
    // Codes are compared whole and the first match wins, so a second entry for a code would go
    // unread. A code without an entry, such as spool_corrupt, yields an empty view, which add
    // stores as an empty hint.
    for (const Hint& hint : HINTS)
        if (hint.code == code) return hint.text;
    return {};
}

}  // namespace

Finding& Findings::add(Severity severity, std::string_view code, std::string_view check,
                       const std::filesystem::path& path, std::string message) {
    // The finding held so far goes to the sink first, because emplace would destroy it
    // undelivered.
    settle();
    // Counted when made, not when handed on, so check_perch can compare counts around
    // open_untouched and notice a finding that is still held back.
    ++count_;
    last_.emplace(Finding{severity, std::string(code), std::string(check), path, std::move(message),
                          std::string(hint_for(code)), std::nullopt});
    return *last_;
}

void Findings::mark_last_broken_spool(const std::filesystem::path& perch) {
    // Nothing is held before the first add or right after a settle. Findings with other codes are
    // left alone too, so check_perch can call this whatever open_untouched found.
    if (!last_) return;
    if (last_->code == "spool_not_a_database" || last_->code == "spool_corrupt")
        last_->fixed_by(Fix{Fix::Kind::RepairSpool, perch, {}, {}});
}

void Findings::settle() {
    if (!last_) return;
    // Moved out first: a sink that throws leaves nothing behind to be handed on twice.
    const Finding finding = std::move(*last_);
    last_.reset();
    sink_.found(finding);
}

}  // namespace qor::cli
