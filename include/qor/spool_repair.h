// The way back from a broken spool: a spool.db that is no SQLite database, fails SQLite's
// integrity check or whose messages table lacks a column every write names. spool_repair sets
// the broken files aside, kept as they are, and salvages every row SQLite's recovery can read
// into a fresh spool. See doc/spool-repair.md.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <qor/store_error.h>

namespace qor {

// What spool_repair found and did.
struct SpoolRepair {
    enum class Outcome {
        NoSpool,   // the perch holds no spool.db: nothing to repair, nothing created
        Healthy,   // the spool passed the check: nothing was changed
        Repaired,  // the broken files were set aside and a fresh spool holds what was saved
    };
    Outcome outcome = Outcome::NoSpool;
    std::filesystem::path spool;  // the perch's spool.db
    std::string fault;            // Repaired: what was wrong with it

    // Repaired: the new names of the broken database and of each file SQLite kept beside it
    // (-wal, -shm, -journal), the database first; each file kept byte for byte, private to the
    // user, in the perch.
    std::vector<std::filesystem::path> set_aside;

    std::uint64_t saved = 0;    // messages the fresh spool holds, ids kept
    std::uint64_t waiting = 0;  // of them, not delivered (delivered = 0)
    // The highest id the broken spool held or had handed out, as far as it could be read; the
    // fresh spool's next id is above it, so that no id is used twice.
    std::int64_t highest_id = 0;
    // Ids from 1 to highest_id that the fresh spool lacks: purged before the damage, or lost.
    std::uint64_t absent_ids = 0;
    // Rows recovery read that the fresh spool does not hold: pages that belong to no table
    // any more, rows that break the table's rules, rows of a messages table that holds no
    // messages. They stay in the file set aside.
    std::uint64_t unplaced = 0;
    // What recovery said it could not read, and anything else the operator should know.
    std::vector<std::string> notes;
};

// Repairs the spool of owl_id (its perch as perch_dir_for gives it). A healthy or missing
// spool is left as it is. A broken one is repaired only while no process holds it: SQLite's
// own exclusive lock on the database file is taken first, and without it the repair fails
// with SQLite's busy error and changes nothing. Then the database, its -wal, -shm and -journal
// go aside together as spool.db.broken-YYYYMMDDTHHMMSSZ (with -N added when that name or one
// beside it is taken: nothing is ever overwritten), every row SQLite's recovery extension can
// read goes into a fresh spool with its id, the fresh spool's next id is set above the highest
// seen, and the .has-messages marker is written or removed to match the waiting rows.
//
// Refuses an unsafe id with StoreError::Kind::UnsafeId; fails with SQLite's or the file
// system's error, the files left where they were, and with an Io error of
// function_not_supported in a build whose SQLite has no recovery extension (the system's).
// Raises qor::FatalError when no home can be determined or the clock reads before 1970.
StoreResult<SpoolRepair> spool_repair(std::string_view owl_id);

// True for the errors of a spool that only a repair mends: SQLite's "not a database" and
// "database disk image is malformed" (SQLITE_NOTADB, SQLITE_CORRUPT and their extended codes),
// and its answer to a statement of the library's that names a column the messages table
// lacks ("no such column", "has no column named").
bool is_broken_spool_error(const StoreError& error) noexcept;

}  // namespace qor
