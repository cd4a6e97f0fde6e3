/*
 * Judges single paths for the doctor: who owns them, who else may read or write them, and what
 * SQLite left beside a database. database_files gathers the facts of a database and its -wal, -shm
 * and -journal once, and check_database_files then judges those same facts, permissions first and
 * leftovers after. check_ownership and check_permissions also serve directories and files that are
 * no database. Problems become findings, some with a hint and one kind with a fix attached;
 * nothing here changes a file.
 */
#include "doctor/doctor_files.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/describe_error.h"
#include "inspection/home_inspection.h"
#include "stores/store_reading.h"

namespace qor::cli {
namespace {

// Group and others may read or write: S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH.
constexpr unsigned SHARED_BITS = 0066;

// The mask drops the file type bits and leaves at most four octal digits, which fit the buffer:
// 0100644 becomes "0644".
std::string octal_mode(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777u);
    return text;
}

std::string bytes_text(std::uintmax_t size) { return std::to_string(size) + (size == 1 ? " byte" : " bytes"); }

// The journal is judged by itself, so its warning can come together with one about the -wal or
// -shm. Of the findings about those two at most one is given: a holding process settles the matter
// first, then the cases run from an orphaned -wal down to a lone -shm.
void check_left_behind(const DatabaseFiles& files, Findings& findings) {
    if (files.journal.exists() && files.journal.size > 0)
        findings.warning("journal_left", "leftover", beside(files.db, "-journal"),
                         "a rollback journal of " + bytes_text(files.journal.size) +
                             ": a transaction did not finish, and the next connection that writes rolls it back");
    const std::string db_name = path_text(files.db.filename());
    // A process that holds the database open keeps both files, and transactions in the -wal,
    // for as long as it runs: a running agent keeps its spool and the registry open.
    if (files.in_use == std::optional<bool>(true)) {
        // Appended in steps: g++ 12 at -O3 warns falsely (-Wrestrict) of "literal" + a string.
        std::string message = "a running process holds ";
        message += db_name;
        message += " open (a running agent keeps its spool and the registry open): its ";
        // in_use is asked only when there is a -shm, so the -wal is the one file that may be
        // absent here.
        if (files.wal.exists()) {
            message += "-wal of ";
            message += bytes_text(files.wal.size);
            message += " and -shm are";
        } else {
            message += "-shm is";
        }
        message += " in use, as expected; nothing to do";
        findings.info("wal_in_use", "leftover", beside(files.db, files.wal.exists() ? "-wal" : "-shm"),
                      std::move(message));
        // Stops before the cases below, which would call files in use leftovers of an ended
        // process.
        return;
    }
    // Used only where a -wal exists, so the text names the -shm just when there is one.
    const std::string pair = files.shm.exists() ? "-wal and -shm" : "-wal";
    // The orphan case comes first and ignores the size of the -wal. With the database present the
    // size decides: a -wal of 4096 bytes is a warning because a copy of the database alone would
    // lack its transactions, while one of 0 bytes is only information.
    if (files.wal.exists() && !files.main.exists())
        findings.warning("wal_orphan", "leftover", beside(files.db, "-wal"),
                         "a -wal without its " + db_name +
                             ": a new database of that name could take in its stale pages; move it away");
    else if (files.wal.exists() && files.wal.size > 0)
        findings.warning("wal_left", "leftover", beside(files.db, "-wal"),
                         "a " + pair + " left by a process that ended without closing " + db_name +
                             ": the -wal holds " + bytes_text(files.wal.size) +
                             " of transactions not yet in the database file; the next connection takes them in, "
                             "and a copy of " +
                             db_name + " alone would lack them");
    else if (files.wal.exists())
        findings.info("wal_left_empty", "leftover", beside(files.db, "-wal"),
                      "an empty " + pair + " left by a process that ended without closing " + db_name +
                          "; the next connection to close removes them");
    else if (files.shm.exists())
        findings.info("shm_left", "leftover", beside(files.db, "-shm"),
                      "a -shm without a -wal, left by a process that ended without closing " + db_name +
                          "; the next connection rebuilds it");
}

}  // namespace

std::filesystem::path beside(const std::filesystem::path& db, std::string_view suffix) {
    std::filesystem::path path = db;
    // Appends to the file name itself; the / operator would make the suffix a separate path
    // component. "a.db" with "-wal" becomes "a.db-wal", the name SQLite uses.
    path += std::string(suffix);
    return path;
}

DatabaseFiles database_files(const std::filesystem::path& db) {
    DatabaseFiles files;
    files.db = db;
    files.main = file_facts(db);
    files.wal = file_facts(beside(db, "-wal"));
    files.shm = file_facts(beside(db, "-shm"));
    files.journal = file_facts(beside(db, "-journal"));
    // The holder is looked up through the -shm, so without a regular one in_use keeps its initial
    // value. check_left_behind acts on true alone and treats any other value as not known to be
    // held.
    if (files.shm.regular()) files.in_use = shm_held(beside(db, "-shm"));
    return files;
}

void check_ownership(const std::filesystem::path& path, Findings& findings) {
    // Two layers: a failed Result means the owner could not be looked up, while a successful one
    // holds a description of the problem, or nothing when there is none to report.
    const Result<std::optional<std::string>, std::error_code> problem = platform::ownership_problem(path);
    if (!problem)
        findings.error("owner_unknown", "ownership", path, "its owner cannot be looked up: " + describe_error(problem.error()))
            .with_hint("check that this user may look at the path and the directories above it");
    else if (problem.value())
        findings
            .error("not_yours", "ownership", path,
                   "not yours: " + *problem.value() +
                       "; qor refuses it (qor home is not yours), as another user could read or change what "
                       "it holds")
            .with_hint("move it away and let qor make it again, or have its owner (or root) give it to you and make "
                       "it writable by you alone; doctor --fix never changes an owner");
}

void check_permissions(const std::filesystem::path& path, const FileFacts& facts, Findings& findings) {
    // When the file could not be looked at, its other facts say nothing, so this one finding
    // replaces the tests below.
    if (facts.kind == FileFacts::Kind::Unknown) {
        findings.error("file_inaccessible", "permissions", path, "cannot be looked at: " + describe_error(facts.error));
        return;
    }
    check_ownership(path, findings);
    // Mode and access list are judged for regular files only; a missing -wal, for one, gets no
    // finding from the tests below.
    if (!facts.regular()) return;
    if (!facts.readable)
        findings.error("file_unreadable", "permissions", path,
                       "this user (" + this_user() + ") cannot read it" +
                           (MODE_TELLS_SHARING ? " (mode " + octal_mode(facts.mode) + ")" : std::string()));
    // Tested apart from readability, so one file can get both findings. Mode 0640 & 0066 leaves
    // 0040 and is warned about; 0600 leaves 0, and so does 0711, as execute bits are not in the
    // mask. Where the mode does not tell sharing, the access list below has to.
    if (MODE_TELLS_SHARING && (facts.mode & SHARED_BITS) != 0)
        findings
            .warning("mode_not_private", "permissions", path,
                     "group or others may read or write it (mode " + octal_mode(facts.mode) +
                         "); the library makes its files private to the user (0600)")
            .fixed_by(Fix{Fix::Kind::MakePrivate, path, {}, {}});
    if (!facts.other_readers.empty()) {
        std::string readers;
        // The separator goes before each name but the first: two readers A and B become "A, B".
        for (const std::string& reader : facts.other_readers) readers += (readers.empty() ? "" : ", ") + reader;
        // Not fixed by --fix: which entries to drop is the person's call (a shared folder may
        // grant them on purpose), and the library never rewrites an access list.
        findings
            .warning("acl_not_private", "permissions", path,
                     "its access list lets others read it (" + readers +
                         "); the library keeps its files private to the user")
            .with_hint("keep the home in your profile (%USERPROFILE%), or grant only yourself: icacls \"" +
                       path_text(path) + "\" /inheritance:r /grant:r \"%USERNAME%\":F");
    }
}

// Each file is paired with the facts taken for it in database_files. The sidecar files are checked
// like the database itself because they can hold its content too.
void check_database_files(const DatabaseFiles& files, Findings& findings) {
    check_permissions(files.db, files.main, findings);
    check_permissions(beside(files.db, "-wal"), files.wal, findings);
    check_permissions(beside(files.db, "-shm"), files.shm, findings);
    check_permissions(beside(files.db, "-journal"), files.journal, findings);
    check_left_behind(files, findings);
}

}  // namespace qor::cli
