// What qor doctor learns of files without opening anything for writing: what a path is, its
// size, its mode and whether this user may read it; the listing of a directory; whether a
// process holds a WAL database open. And the checks made from that alone: the permissions of
// the stores and the settings, and the files SQLite leaves beside a database.
// What differs between the platforms is in posix_doctor_files.cpp and win32_doctor_files.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <qor/result.h>

#include "doctor/doctor_findings.h"

namespace qor::cli {

// One path as stat(2) sees it, following links.
struct FileFacts {
    enum class Kind { Missing, Regular, Directory, Other, Unknown };
    Kind kind = Kind::Missing;
    std::uintmax_t size = 0;
    unsigned mode = 0;      // the permission bits (POSIX only: see MODE_TELLS_SHARING)
    bool readable = false;  // this user may open it for reading
    // Windows: who besides this user, the owner, SYSTEM and Administrators the file's access
    // list lets read it (platform::readers_besides_owner); POSIX tells that by mode.
    std::vector<std::string> other_readers;
    std::error_code error;  // Kind::Unknown: why stat failed (a link loop, access denied)

    bool exists() const noexcept { return kind != Kind::Missing; }
    bool regular() const noexcept { return kind == Kind::Regular; }
};

FileFacts file_facts(const std::filesystem::path& path);

// Whether FileFacts::mode says who else may read or write a file. The POSIX permission bits
// do; on Windows the access lists decide (FileFacts::other_readers).
#ifdef _WIN32
inline constexpr bool MODE_TELLS_SHARING = false;
#else
inline constexpr bool MODE_TELLS_SHARING = true;
#endif

// Whether a process has the WAL database of this -shm file open (see DatabaseFiles::in_use);
// nothing when that cannot be told.
std::optional<bool> shm_held(const std::filesystem::path& shm);

// This user, as a finding names them: "uid 1000", or the Windows account's name.
std::string this_user();

// A database file with the files SQLite keeps beside it.
struct DatabaseFiles {
    std::filesystem::path db;
    FileFacts main;
    FileFacts wal;      // db-wal
    FileFacts shm;      // db-shm
    FileFacts journal;  // db-journal, of a database in a rollback journal mode
    // A process has the database open in WAL mode: it holds the lock that SQLite keeps on a
    // byte of the -shm file for as long as a connection uses it. Nothing when that cannot be
    // told (no -shm, or one this user cannot open).
    std::optional<bool> in_use;
};

DatabaseFiles database_files(const std::filesystem::path& db);

// The path of a file SQLite keeps beside db: db followed by suffix ("-wal", "-shm").
std::filesystem::path beside(const std::filesystem::path& db, std::string_view suffix);

// Permissions of a store or the settings file that exists: an error when this user cannot
// read it, a warning when its group or others may read or write it.
// An error when path (as far as it exists) is not the user's own to rely on: owned by another
// user, or writable by one (platform::ownership_problem). The library refuses such a place.
void check_ownership(const std::filesystem::path& path, Findings& findings);

void check_permissions(const std::filesystem::path& path, const FileFacts& facts, Findings& findings);

// The permissions of the database and of each file beside it, and the files left behind: a
// -wal, -shm or -journal that no process holds open (a process ended without closing the
// database), and such files without their database.
void check_database_files(const DatabaseFiles& files, Findings& findings);

}  // namespace qor::cli
