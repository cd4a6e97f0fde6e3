/*
 * Checks one home from the outside in and reports what it finds: SQLite itself, the home
 * directory, the settings file, the owlery, the registry and then the perches. run_doctor chooses
 * the home and the sink; check_home wraps that sink in Findings and passes it through the checks,
 * going deeper only where a directory proves usable. With fix, a first pass collects findings in
 * KeptFindings, apply_fixes works from them, and a second pass feeds the report. A dry run replays
 * the kept findings instead of checking again.
 */
#include "doctor/doctor.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "base/describe_error.h"
#include "commands/home_choice.h"
#include "doctor/doctor_files.h"
#include "doctor/doctor_fix.h"
#include "doctor/doctor_output.h"
#include "doctor/doctor_perches.h"
#include "doctor/doctor_registry.h"
#include "doctor/doctor_sqlite.h"
#include "stores/path_look.h"
#include "stores/settings_record.h"
#include "stores/store_reading.h"

namespace qor::cli {
namespace {

// Versions before this one can corrupt a WAL database when several connections write or
// checkpoint at the same moment, which is how the stores are used.
constexpr int SAFE_SQLITE_VERSION_NUMBER = 3051003;

// The version strings are compared for a mismatch and the version number for the WAL fault,
// independently, so one run can give both warnings. SQLite packs its number as major * 1000000 +
// minor * 1000 + patch: 3.40.1 is 3040001, below 3051003 and so warned about, while 3.53.4 is
// 3053004 and is not.
void check_sqlite(Findings& findings) {
    const std::string running = sqlite3_libversion();
    if (running != SQLITE_VERSION) {
        findings.warning("sqlite_mismatch", "sqlite", {},
                         "runs on SQLite " + running + ", not on the " + SQLITE_VERSION + " it was built with (" +
                             QOR_SQLITE_BUILD + ")");
    } else {
        const std::string which = std::string_view(QOR_SQLITE_BUILD) == "bundled"
                                      ? "the one bundled with this build"
                                      : "the system's, as this build was configured";
        findings.info("sqlite_version", "sqlite", {}, "SQLite " + running + ", " + which);
    }
    if (sqlite3_libversion_number() < SAFE_SQLITE_VERSION_NUMBER)
        findings.warning("sqlite_unsafe", "sqlite", {},
                         "SQLite " + running +
                             " can corrupt a WAL database when connections write or checkpoint at once, as the "
                             "stores' do; 3.51.3 fixed it");
}

// A directory the other checks look into: there, a directory and listable. False, with the
// finding, when it is not. A missing directory is an error when missing_is_error, else
// nothing is said and false returned.
bool usable_directory(const std::filesystem::path& dir, std::string_view check, bool missing_is_error,
                      Findings& findings) {
    const Result<std::filesystem::file_type, std::error_code> type = path_type(dir);
    if (!type) {
        // A link loop gets its own finding, as a general access error would not show that the
        // links themselves are the cause.
        if (type.error() == std::errc::too_many_symbolic_link_levels)
            findings.error("dir_link_loop", check, dir, "a loop of symbolic links");
        else findings.error("dir_inaccessible", check, dir, "cannot be looked at: " + describe_error(type.error()));
        return false;
    }
    if (type.value() == std::filesystem::file_type::not_found) {
        // A link whose target is gone also counts as not found, so the link itself is looked at.
        // It is reported even when missing_is_error is false, because something does stand at that
        // path. If this look fails, dangling is false and the path is treated as plainly missing.
        std::error_code error;
        const bool dangling = std::filesystem::is_symlink(std::filesystem::symlink_status(dir, error));
        if (dangling) findings.error("dir_dangling_link", check, dir, "a symbolic link to nothing");
        else if (missing_is_error) findings.error("home_missing", check, dir, "missing: there is no home here");
        return false;
    }
    if (type.value() != std::filesystem::file_type::directory) {
        findings.error("dir_not_a_directory", check, dir, "not a directory");
        return false;
    }
    // A wrong owner is reported but does not stop the checks: the directory may still be listable.
    check_ownership(dir, findings);
    // Being able to look at a directory does not mean being able to read its entries, so the
    // listing is tried last.
    if (const auto listed = list_directory(dir); !listed) {
        findings.error("dir_unlistable", check, dir, "cannot be listed: " + describe_error(listed.error()));
        return false;
    }
    return true;
}

void check_settings(const std::filesystem::path& home, Findings& findings) {
    const std::filesystem::path file = home / SETTINGS_FILE_NAME;
    const FileFacts facts = file_facts(file);
    // No settings file is a normal state and gives no finding.
    if (!facts.exists()) return;
    check_permissions(file, facts, findings);
    // check_permissions has already reported both of these cases; going on would blame the content
    // of a file that could not be read.
    if (facts.kind == FileFacts::Kind::Unknown || (facts.regular() && !facts.readable)) return;
    if (!facts.regular()) {
        findings.error("settings_not_regular", "settings", file, "not a regular file: the sync record can be neither read nor saved");
        return;
    }
    // States other than the two tested below give no finding.
    const SettingsView view = read_settings(home);
    if (view.state == SettingsFileState::NotAJsonObject)
        findings.error("settings_not_json", "settings", file,
                       "not a JSON object (or not UTF-8 or not JSON at all): the library reads the default sync "
                       "record, and its next save keeps a copy and replaces the file");
    else if (view.state == SettingsFileState::SyncNotARecord)
        findings.error("settings_sync_invalid", "settings", file,
                       "its \"sync\" member is no valid sync record: the library reads the default record, and "
                       "its next save replaces the member; " +
                           view.invalid);
}

}  // namespace

namespace {

// The order matters: check_registry runs first because its result is an argument of check_perches.
// SQLite is checked even when the home is unusable, and settle is reached on every path.
void check_home(const Home& home, IntegrityCheck integrity, FindingSink& sink) {
    Findings findings(sink);
    check_sqlite(findings);
    if (usable_directory(home.dir(), "home", true, findings)) {
        if (integrity == IntegrityCheck::Skipped)
            findings.info("integrity_skipped", "home", home.dir(),
                          "quick: PRAGMA quick_check was run on no store, so damage that no other check reads "
                          "goes unreported here; qor doctor without --quick reads every store whole");
        check_settings(home.dir(), findings);
        const std::filesystem::path owlery = home.owlery();
        std::error_code ignored;
        // A dangling owlery link does not count as existing, so without this test it would pass
        // for "no owlery yet". With it, usable_directory gets the path and reports the broken
        // link.
        const bool link = std::filesystem::is_symlink(std::filesystem::symlink_status(owlery, ignored));
        if (!file_facts(owlery).exists() && !link)
            findings.info("owlery_missing", "owlery", owlery,
                          "no owlery yet: nothing has been delivered, spooled or registered here");
        else if (usable_directory(owlery, "owlery", true, findings))
            check_perches(home, check_registry(home, integrity, findings), integrity, findings);
    }
    findings.settle();
}

}  // namespace

Exit run_doctor(const Context& context, const DoctorOptions& options) {
    const Home home = choose_home(context.home_from_option).home;
    const IntegrityCheck integrity = options.quick ? IntegrityCheck::Skipped : IntegrityCheck::Whole;
    // Empty means that no fix was asked for; an empty list inside means that fixing was asked for
    // and there was nothing to do.
    std::optional<std::vector<FixOutcome>> fixes;
    KeptFindings first;
    // The first pass goes to its own sink, not to the report, because the fixes need the complete
    // list and their outcomes go into the report's head.
    if (options.fix) {
        check_home(home, integrity, first);
        fixes = apply_fixes(home, first.all(), options.dry_run);
    }
    // The head points into fixes instead of owning the outcomes. fixes is declared before the
    // report, so it outlives it, and it must not be changed from here on.
    const ReportHead head{home.dir(), sqlite3_libversion(), fixes ? &*fixes : nullptr, options.dry_run};
    const std::unique_ptr<DoctorReport> report = start_doctor_report(context.out, head, options.json);
    // A dry run changed nothing: what is left is what the first check found.
    if (options.fix && options.dry_run) {
        for (const Finding& finding : first.all()) report->found(finding);
    } else {
        check_home(home, integrity, *report);
    }
    report->finish();
    // An outcome that was not done counts only in a real run, since a dry run carries nothing out.
    // One failed fix is enough for Exit::Failure, even if the second check finds nothing wrong.
    const bool fix_failed = fixes && std::any_of(fixes->begin(), fixes->end(), [&](const FixOutcome& outcome) {
                                return !options.dry_run && !outcome.done;
                            });
    return report->needs_attention() || fix_failed ? Exit::Failure : Exit::Success;
}

}  // namespace qor::cli
