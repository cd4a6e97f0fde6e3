// The POSIX half of what qor doctor learns of files: stat(2), access(2) and the lock SQLite's
// unix VFS keeps on a WAL database's -shm file.
#include "doctor/doctor_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace qor::cli {
namespace {

// SQLite's unix VFS keeps a shared lock on this byte of the -shm file for as long as a
// connection has the database open in WAL mode (its "dead man switch"), and takes it
// exclusively to rebuild the file when it is the first. A process that holds it is using
// the database now; when nobody holds it, the -wal and -shm files are left from a process
// that ended without closing.
constexpr off_t SHM_DEAD_MAN_SWITCH = 128;

}  // namespace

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

std::string this_user() { return "uid " + std::to_string(::geteuid()); }

}  // namespace qor::cli
