#include "doctor_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/describe_error.h"
#include "store_reading.h"

namespace qor::cli {
namespace {

// SQLite's unix VFS keeps a shared lock on this byte of the -shm file for as long as a
// connection has the database open in WAL mode (its "dead man switch"), and takes it
// exclusively to rebuild the file when it is the first. A process that holds it is using
// the database now; when nobody holds it, the -wal and -shm files are left from a process
// that ended without closing.
constexpr off_t SHM_DEAD_MAN_SWITCH = 128;

// Group and others may read or write.
constexpr unsigned SHARED_BITS = S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

// The mask drops the file type bits and leaves at most four octal digits, which fit the buffer
// with their terminator. 0100644 becomes "0644".
std::string octal_mode(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777u);
    return text;
}

std::string bytes_text(std::uintmax_t size) { return std::to_string(size) + (size == 1 ? " byte" : " bytes"); }

// F_GETLK only asks: it takes no lock and works on a descriptor opened for reading.
std::optional<bool> shm_held(const std::filesystem::path& shm) {
    const int fd = ::open(shm.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = SHM_DEAD_MAN_SWITCH;
    lock.l_len = 1;
    const int asked = ::fcntl(fd, F_GETLK, &lock);
    ::close(fd);
    if (asked != 0) return std::nullopt;
    return lock.l_type != F_UNLCK;
}

void check_left_behind(const DatabaseFiles& files, Findings& findings) {
    // Comes before the in-use test, so a journal is reported even while a process holds the
    // database. An empty one has nothing to roll back and is passed over.
    if (files.journal.exists() && files.journal.size > 0)
        findings.warning("leftover", beside(files.db, "-journal"),
                         "a rollback journal of " + bytes_text(files.journal.size) +
                             ": a transaction did not finish, and the next connection that writes rolls it back");
    // A process that holds the database open keeps both files while it works.
    if (files.in_use == std::optional<bool>(true)) return;
    const std::string db_name = path_text(files.db.filename());
    // Names the -shm only when there is one, so that the messages about a -wal fit what is on
    // disk.
    const std::string pair = files.shm.exists() ? "-wal and -shm" : "-wal";
    // The order of the branches matters, and at most one applies. A -wal without its database
    // comes first, whatever its size, since the later messages assume that the database file
    // exists.
    if (files.wal.exists() && !files.main.exists())
        findings.warning("leftover", beside(files.db, "-wal"),
                         "a -wal without its " + db_name +
                             ": a new database of that name could take in its stale pages; move it away");
    else if (files.wal.exists() && files.wal.size > 0)
        findings.warning("leftover", beside(files.db, "-wal"),
                         "a " + pair + " left by a process that ended without closing " + db_name +
                             ": the -wal holds " + bytes_text(files.wal.size) +
                             " of transactions not yet in the database file; the next connection takes them in, "
                             "and a copy of " +
                             db_name + " alone would lack them");
    else if (files.wal.exists())
        findings.info("leftover", beside(files.db, "-wal"),
                      "an empty " + pair + " left by a process that ended without closing " + db_name +
                          "; the next connection to close removes them");
    else if (files.shm.exists())
        findings.info("leftover", beside(files.db, "-shm"),
                      "a -shm without a -wal, left by a process that ended without closing " + db_name +
                          "; the next connection rebuilds it");
}

}  // namespace

FileFacts file_facts(const std::filesystem::path& path) {
    FileFacts facts;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return facts;
        facts.kind = FileFacts::Kind::Unknown;
        facts.error = std::error_code(errno, std::generic_category());
        return facts;
    }
    if (S_ISREG(info.st_mode)) facts.kind = FileFacts::Kind::Regular;
    else if (S_ISDIR(info.st_mode)) facts.kind = FileFacts::Kind::Directory;
    else facts.kind = FileFacts::Kind::Other;
    facts.size = static_cast<std::uintmax_t>(info.st_size);
    facts.mode = static_cast<unsigned>(info.st_mode) & 07777u;
    // The effective ids decide what an open may do; root may read anything.
    facts.readable = ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0;
    return facts;
}

Result<std::vector<std::filesystem::path>, std::error_code> list_directory(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> entries;
    std::error_code error;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        entries.push_back(it->path());
    if (error) return Failure{error};
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Uses += because / would start a new path component: spool.db with "-wal" has to become
// spool.db-wal in the same directory.
std::filesystem::path beside(const std::filesystem::path& db, std::string_view suffix) {
    std::filesystem::path path = db;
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
    // Asked only when there is a regular -shm to examine. Otherwise in_use is not set here, and
    // only a definite true makes check_left_behind keep quiet about the -wal and -shm.
    if (files.shm.regular()) files.in_use = shm_held(beside(db, "-shm"));
    return files;
}

void check_permissions(const std::filesystem::path& path, const FileFacts& facts, Findings& findings) {
    if (facts.kind == FileFacts::Kind::Unknown) {
        findings.error("permissions", path, "cannot be looked at: " + describe_error(facts.error));
        return;
    }
    if (!facts.regular()) return;
    if (!facts.readable)
        findings.error("permissions", path,
                       "this user (uid " + std::to_string(::geteuid()) + ") cannot read it (mode " +
                           octal_mode(facts.mode) + ")");
    if ((facts.mode & SHARED_BITS) != 0)
        findings.warning("permissions", path,
                         "group or others may read or write it (mode " + octal_mode(facts.mode) +
                             "); the library makes its files private to the user (0600)");
}

// The files beside the database are checked like the database itself, since a -wal or a journal
// also holds pages of its content.
void check_database_files(const DatabaseFiles& files, Findings& findings) {
    check_permissions(files.db, files.main, findings);
    check_permissions(beside(files.db, "-wal"), files.wal, findings);
    check_permissions(beside(files.db, "-shm"), files.shm, findings);
    check_permissions(beside(files.db, "-journal"), files.journal, findings);
    check_left_behind(files, findings);
}

}  // namespace qor::cli
