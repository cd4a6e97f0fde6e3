// qor doctor: checks a home and says what it finds, one line each, changing nothing.
#pragma once

#include "commands/commands.h"

namespace qor::cli {

// Checks the home this run uses: the home and owlery directories, the registry, every perch
// with its spool and marker, the settings file, the permissions of the stores and the
// settings, the files SQLite leaves beside a database, and the SQLite this program runs on.
// Writes the findings to out, as lines or as JSON. Exit::Failure when an error or a warning
// was found, Exit::Success otherwise. Creates, changes and removes nothing: every file of the
// home keeps its bytes, a leftover -wal or -shm included (see doctor_sqlite.h).
//
// With fix, first does what is safe for the findings that carry a fix (doctor_fix.h), one
// line each, then checks again and reports what is left; with dry_run as well it only says
// what it would do and changes nothing. Exit::Failure also when a fix failed.
Exit run_doctor(const Context& context, bool json, bool fix = false, bool dry_run = false);

}  // namespace qor::cli
