// The Windows half of what qor doctor learns of files: std::filesystem for what a path is, an
// open for reading to learn whether this user may read it, its access list for who else may,
// and the lock SQLite's win32 VFS
// keeps on a WAL database's -shm file.
#include "doctor/doctor_files.h"

#include <windows.h>

#include <memory>
#include <type_traits>
#include <utility>

#include "platform/path_owner.h"

namespace qor::cli {
namespace {

// SQLite's win32 VFS keeps a shared lock on this byte of the -shm file for as long as a
// connection has the database open in WAL mode (its "dead man switch"), as the unix VFS does.
constexpr DWORD SHM_DEAD_MAN_SWITCH = 128;

struct HandleCloser {
    void operator()(HANDLE handle) const noexcept { ::CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

// Opens path for reading only, sharing it with every other opener, so that neither an agent's
// connection nor a writer is kept from it.
UniqueHandle open_for_reading(const std::filesystem::path& path, DWORD& error) {
    const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = ::GetLastError();
        return nullptr;
    }
    error = ERROR_SUCCESS;
    return UniqueHandle(handle);
}

}  // namespace

// Windows cannot ask who holds a lock, only try to take it: an exclusive lock on the byte,
// asked for without waiting and let go at once, is refused exactly while a connection holds
// its shared one. Taking it changes no byte; a connection that opens the database in that
// instant finds the byte busy and its busy handler tries again.
std::optional<bool> shm_held(const std::filesystem::path& shm) {
    DWORD error = ERROR_SUCCESS;
    const UniqueHandle file = open_for_reading(shm, error);
    if (!file) return std::nullopt;
    OVERLAPPED where{};
    where.Offset = SHM_DEAD_MAN_SWITCH;
    if (::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where)) {
        ::UnlockFileEx(file.get(), 0, 1, 0, &where);
        return false;
    }
    if (::GetLastError() == ERROR_LOCK_VIOLATION) return true;
    return std::nullopt;
}

FileFacts file_facts(const std::filesystem::path& path) {
    FileFacts facts;
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (status.type() == std::filesystem::file_type::not_found) return facts;
    if (error) {
        facts.kind = FileFacts::Kind::Unknown;
        facts.error = error;
        return facts;
    }
    if (std::filesystem::is_regular_file(status)) facts.kind = FileFacts::Kind::Regular;
    else if (std::filesystem::is_directory(status)) facts.kind = FileFacts::Kind::Directory;
    else facts.kind = FileFacts::Kind::Other;
    if (facts.regular()) facts.size = std::filesystem::file_size(path, error);
    DWORD open_error = ERROR_SUCCESS;
    const UniqueHandle opened = open_for_reading(path, open_error);
    // A file another process opened without sharing is still one this user may read.
    facts.readable = opened != nullptr || open_error == ERROR_SHARING_VIOLATION;
    // A descriptor that cannot be read tells nothing; what this user may not read shows above.
    if (facts.regular()) {
        if (auto readers = platform::readers_besides_owner(path)) facts.other_readers = std::move(readers).value();
    }
    return facts;
}

std::string this_user() { return "the account running qor"; }

}  // namespace qor::cli
