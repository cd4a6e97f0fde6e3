// Reading a store for qor doctor without changing a byte of it, or of the files SQLite keeps
// beside it, and saying so when that cannot be done.
//
// The open mode was chosen by what each mode does to a WAL database (the stores' mode):
//   - read-write (what the other inspections use) checkpoints a -wal and deletes the -wal and
//     -shm when it closes last: a leftover -wal would be folded into the database;
//   - read-only ("mode=ro") creates a -wal and a -shm where there were none and leaves them,
//     and rewrites a leftover -shm while it rebuilds the WAL index;
//   - "mode=ro&immutable=1" takes no lock and never opens a -wal, -shm or -journal: it reads
//     the database file alone, which is the whole truth exactly when no -wal holds
//     transactions, no rollback journal waits and no process writes meanwhile;
//   - "mode=ro&readonly_shm=1" opens the -wal and -shm for reading only and takes the WAL
//     index from the -shm when a process keeps it up to date, or builds it in memory from the
//     -wal when none does, so it reads what is committed and changes nothing. It must find
//     both files there: a missing -wal it creates, a missing -shm fails the open, and beside an
//     empty database file SQLite deletes the -wal.
// So a database is opened immutable, unless its -wal holds transactions or a process holds
// it open, when it is opened with readonly_shm, provided the database file is not empty and
// both files are there; in every other such case it is not checked.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qor/store_error.h>

#include "doctor/doctor_files.h"
#include "doctor/doctor_findings.h"
#include "inspection/home_inspection.h"

namespace qor::cli {

// Whether a store is read whole to check its every page ("PRAGMA quick_check"), or only as far
// as its schema and the other checks read it (qor doctor --quick).
enum class IntegrityCheck { Whole, Skipped };

// Opens the database of files as above, reads its schema and, unless integrity is Skipped,
// runs "PRAGMA quick_check". The connection when its content can be read and trusted (as far
// as it was checked). Otherwise nothing, with a finding under check: an error for a file that
// is not a database, fails the check or cannot be read; an info that says why it was not
// checked. Settles the findings made before it first (doctor_findings.h), since a whole
// check reads every page of the file. REQUIRES: files.main is a regular file this user may
// read.
std::optional<SqliteConnection> open_untouched(const DatabaseFiles& files, std::string_view check,
                                               IntegrityCheck integrity, Findings& findings);

}  // namespace qor::cli
