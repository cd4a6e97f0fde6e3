// qor doctor: checks a home and says what it finds, one line each, changing nothing.
#pragma once

#include "commands/commands.h"

namespace qor::cli {

struct DoctorOptions {
    bool json = false;
    bool fix = false;
    bool dry_run = false;  // with fix
    bool quick = false;    // no store's whole-file integrity check (PRAGMA quick_check)
};

// Checks the home this run uses: the home and owlery directories, the registry, every perch
// with its spool and marker, the settings file, the permissions of the stores and the
// settings, the files SQLite leaves beside a database, and the SQLite this program runs on.
// Writes each finding to out as it is found, as lines or as JSON. Exit::Failure when an error or a warning
// was found, Exit::Success otherwise. Creates, changes and removes nothing: every file of the
// home keeps its bytes, a leftover -wal or -shm included (see doctor_sqlite.h).
//
// With quick, no store is read whole: PRAGMA quick_check is skipped, which one info finding
// says, and every other check is made.
//
// With fix, first checks the home keeping the findings (the fixes need all of them), does
// what is safe for the ones that carry a fix (doctor_fix.h), one line each, then checks again
// and reports what is left as it is found; with dry_run as well it only says what it would do,
// changes nothing and reports the findings it kept. Exit::Failure also when a fix failed.
Exit run_doctor(const Context& context, const DoctorOptions& options);

}  // namespace qor::cli
