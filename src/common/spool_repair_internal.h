// The repair of a broken spool at a given perch directory, and the words the library adds to
// a broken spool's error. For the library, its tests and the command line; not public.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <qor/spool_repair.h>
#include <qor/store_error.h>

namespace qor {

// spool_repair for the spool of perch_dir.
StoreResult<SpoolRepair> spool_repair_at(const std::filesystem::path& perch_dir);

// Moves the spool of from_perch (its database with the -wal, -shm and -journal beside it, and
// its marker) into to_perch, created when missing, where no spool is: for a spool that lies
// in a perch its agent never reads. Only while no process holds it (SQLite's exclusive lock,
// as spool_repair takes it) and never over anything: fails with file_exists when to_perch has
// a spool or one of its files already, with SQLite's busy error while the spool is held, and
// on any failure the files stay where they were.
StoreResult<> spool_move_at(const std::filesystem::path& from_perch, const std::filesystem::path& to_perch);

// error as it is, unless is_broken_spool_error(error): then its message also names the
// spool's file and the command that repairs it, so that a report says which file is broken
// and what to do.
StoreError naming_broken_spool(StoreError error, const std::filesystem::path& spool_file, std::string_view owl_id);

}  // namespace qor
