// POSIX side of platform.h's file system: the steps of create_directories, the resolved file
// and its atomic replacement, the empty marker file, the readable file and private temporary
// directories.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <utility>

#include "base/scope_guard.h"
#include "platform/file_system_internal.h"
#include "platform/native.h"
#include "platform/platform.h"

namespace qor::platform {
namespace {

int stat_error(const std::filesystem::path& path, struct stat& info) {
    return ::stat(path.c_str(), &info) == 0 ? 0 : errno;
}

Result<void, std::error_code> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = retry_on_eintr([&] { return ::write(fd, data.data(), data.size()); });
        if (written < 0) return last_error();
        if (written == 0) return std::make_error_code(std::errc::io_error);
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Result<std::string, std::error_code> read_to_end(int fd) {
    std::string content;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = retry_on_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
        if (got < 0) return Failure{last_error()};
        if (got == 0) return content;
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace

Result<void, std::error_code> find_directory(const std::filesystem::path& path) {
    struct stat info {};
    if (const int error = stat_error(path, info); error != 0) return last_error(error);
    if (!S_ISDIR(info.st_mode)) return last_error(ENOTDIR);
    return {};
}

bool means_missing(const std::error_code& error) noexcept { return error == last_error(ENOENT); }

Result<void, std::error_code> make_directory(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return {};
    const int error = errno;
    // Another thread or process may have created it meanwhile.
    if (error == EEXIST && find_directory(path)) return {};
    return last_error(error);
}

namespace {

constexpr std::size_t TEMP_SUFFIX_LENGTH = 6;
constexpr int MAX_NAME_ATTEMPTS = 100;

// Letters and digits for a fresh file name, as mkstemp would choose them.
std::string random_suffix(std::random_device& source) {
    static constexpr std::string_view CHARACTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    for (std::size_t i = 0; i < TEMP_SUFFIX_LENGTH; ++i) suffix += CHARACTERS[source() % CHARACTERS.size()];
    return suffix;
}

Result<void, std::error_code> remove_at(int dir, const char* name) {
    if (::unlinkat(dir, name, 0) != 0) return last_error();
    return {};
}

// Makes the names made or changed in the directory durable.
Result<void, std::error_code> sync_directory(int dir) {
    if (::fsync(dir) != 0) return last_error();
    return {};
}

Result<void, std::error_code> change_mode(int fd, mode_t mode) {
    if (::fchmod(fd, mode) != 0) return last_error();
    return {};
}

// Closes a directory stream opened by fdopendir.
struct DirectoryCloser {
    void operator()(DIR* stream) const noexcept { ::closedir(stream); }
};

// Removes the temporary files of replacements of the same file whose process died before the
// rename. A call in progress holds a lock on its temporary file for as long as the file has
// its name, so only abandoned ones can be locked here.
void remove_abandoned_temporaries(int dir, std::string_view prefix) {
    // A descriptor of its own for the listing: the stream reads and moves its position.
    const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    const std::unique_ptr<DIR, DirectoryCloser> stream(::fdopendir(listing));
    if (!stream) {
        ::close(listing);
        return;
    }
    while (const dirent* entry = ::readdir(stream.get())) {
        const std::string_view name(entry->d_name);
        if (name.size() != prefix.size() + TEMP_SUFFIX_LENGTH || !name.starts_with(prefix)) continue;
        UniqueFd fd(::openat(dir, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat locked {};
        if (fd.get() < 0 || ::fstat(fd.get(), &locked) != 0 || !S_ISREG(locked.st_mode)) continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        // Remove the name only while it still names the file that was locked.
        struct stat named {};
        if (::fstatat(dir, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == locked.st_dev &&
            named.st_ino == locked.st_ino)
            ignore_result(remove_at(dir, entry->d_name), "another call's sweep may have taken it first");
    }
}

// Creates a temporary file in dir named prefix and a random suffix, private to the user and
// locked for the caller; name gets its name. Another call's sweep can remove the file between
// its creation and the lock, so an unlinked file is made anew. Returns the descriptor, or -1
// with errno set.
int create_locked_temporary(int dir, const std::string& prefix, std::string& name) {
    std::random_device random;
    for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS; ++attempt) {
        name = prefix + random_suffix(random);
        const int fd = retry_on_eintr(
            [&] { return ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); });
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        // Without locks on this file system the sweeps cannot lock it either and leave it.
        retry_on_eintr([&] { return ::flock(fd, LOCK_EX); });
        struct stat info {};
        if (::fstat(fd, &info) != 0 || info.st_nlink > 0) return fd;
        ::close(fd);
    }
    errno = EEXIST;
    return -1;
}

// The file at fd takes the owner and group of the file described by like. Only root may give
// a file away, and a refusal then fails the call; anyone else keeps the group when a member of
// it, and otherwise the file stays the caller's, as a file the caller made would.
Result<void, std::error_code> take_owner(int fd, const struct stat& like) {
    struct stat own {};
    if (::fstat(fd, &own) != 0) return last_error();
    if (own.st_uid == like.st_uid && own.st_gid == like.st_gid) return {};
    if (::fchown(fd, like.st_uid, like.st_gid) == 0) return {};
    if (errno != EPERM || ::geteuid() == 0) return last_error();
    if (own.st_gid != like.st_gid && ::fchown(fd, static_cast<uid_t>(-1), like.st_gid) != 0 && errno != EPERM)
        return last_error();
    return {};
}

// The metadata of the regular file called name in dir, not following a link; nothing when
// something else, or nothing, has the name.
std::optional<struct stat> regular_file_info(int dir, const char* name) {
    struct stat info {};
    if (::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return info;
}

// More links than this in one chain count as a loop, as the kernel's own resolution does.
constexpr int MAX_LINK_HOPS = 40;

// The target of the symbolic link at path, as stored.
Result<std::filesystem::path, std::error_code> read_link(const std::filesystem::path& path, std::size_t size_hint) {
    std::string target(std::max<std::size_t>(size_hint, 64) + 1, '\0');
    for (int attempt = 0; attempt < 8; ++attempt) {
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length < 0) return Failure{last_error()};
        // A full buffer may mean the link was longer than it; ask again with more room.
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            return std::filesystem::path(target);
        }
        target.resize(target.size() * 2);
    }
    return Failure{last_error(ENAMETOOLONG)};
}

// Where path leads: path itself, or, when path is a symbolic link, the end of its chain of
// links, each relative target read against the directory of the link that holds it. The end
// may be missing (a dangling link), in which case the file is made there.
Result<std::filesystem::path, std::error_code> end_of_links(const std::filesystem::path& path) {
    std::filesystem::path current = path;
    for (int hops = 0; hops <= MAX_LINK_HOPS; ++hops) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0) {
            // Missing: the file is made here. A missing directory on the way shows when the
            // directory is opened.
            if (errno == ENOENT) return current;
            return Failure{last_error()};
        }
        if (S_ISDIR(info.st_mode)) return Failure{last_error(EISDIR)};
        if (!S_ISLNK(info.st_mode)) return current;
        auto target = read_link(current, static_cast<std::size_t>(info.st_size));
        if (!target) return failure_of(std::move(target));
        current = target.value().is_absolute() ? target.value() : current.parent_path() / target.value();
    }
    return Failure{last_error(ELOOP)};
}

}  // namespace

Result<ResolvedFile, std::error_code> ResolvedFile::resolve(const std::filesystem::path& path) {
    auto end = end_of_links(path);
    if (!end) return failure_of(std::move(end));
    const std::filesystem::path directory = end->has_parent_path() ? end->parent_path() : std::filesystem::path(".");
    // From here on every step works relative to this directory, so a link changed meanwhile,
    // on the way to the directory or at settings.json itself, cannot send a step elsewhere.
    const int dir = retry_on_eintr([&] { return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (dir < 0) return Failure{last_error()};
    return ResolvedFile(dir, end->filename());
}

void ResolvedFile::close() noexcept {
    if (native_ >= 0) ::close(static_cast<int>(native_));
    native_ = -1;
}

Result<std::optional<std::string>, std::error_code> ResolvedFile::read() {
    const int dir = static_cast<int>(native_);
    // O_NOFOLLOW: a link that took the name after the resolution leads somewhere else, and
    // the read fails rather than take another file's content as this one's. O_NONBLOCK: a
    // FIFO opens at once instead of waiting for a writer; for a regular file it means nothing.
    const int fd = retry_on_eintr(
        [&] { return ::openat(dir, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return Failure{last_error()};
    }
    const UniqueFd file(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return Failure{last_error()};
    if (!S_ISREG(info.st_mode)) return std::optional<std::string>{};
    auto content = read_to_end(fd);
    if (!content) return failure_of(std::move(content));
    return std::optional<std::string>{std::move(content).value()};
}

Result<void, std::error_code> ResolvedFile::create_beside(const std::filesystem::path& name, std::string_view content) {
    const int dir = static_cast<int>(native_);
    UniqueFd file(retry_on_eintr(
        [&] { return ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); }));
    if (file.get() < 0) return last_error();
    ScopeGuard remove_partial([&]() noexcept { ::unlinkat(dir, name.c_str(), 0); });
    // The copy belongs to whoever the file it stands beside belongs to.
    if (const auto beside = regular_file_info(dir, name_.c_str())) {
        if (auto taken = take_owner(file.get(), *beside); !taken) return taken;
    }
    if (auto written = write_all(file.get(), content); !written) return written;
    if (::fsync(file.get()) != 0) return last_error();
    if (auto closed = file.close(); !closed) return closed;
    remove_partial.cancel();
    // The copy must be there for good before the file it keeps is replaced.
    return sync_directory(dir);
}

Result<void, std::error_code> ResolvedFile::replace(std::string_view content) {
    const int dir = static_cast<int>(native_);
    const std::string prefix = temporary_names_for(name_).prefix;
    remove_abandoned_temporaries(dir, prefix);
    std::string temp_name;
    UniqueFd fd(create_locked_temporary(dir, prefix, temp_name));
    if (fd.get() < 0) return last_error();
    ScopeGuard remove_temp([&]() noexcept { ::unlinkat(dir, temp_name.c_str(), 0); });

    struct stat replaced {};
    if (::fstatat(dir, name_.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(replaced.st_mode))
        return last_error(EISDIR);
    if (const auto old = regular_file_info(dir, name_.c_str())) {
        if (auto taken = take_owner(fd.get(), *old); !taken) return taken;
        // After the owner, whose change clears the set-user-ID and set-group-ID bits.
        ignore_result(change_mode(fd.get(), old->st_mode & 07777),
                      "a file system that keeps no modes leaves the new file as private as it made it");
    }
    if (auto written = write_all(fd.get(), content); !written) return written;
    if (::fsync(fd.get()) != 0) return last_error();
    // The descriptor, and with it the lock, stays open until the temporary name is gone.
    if (::renameat(dir, temp_name.c_str(), dir, name_.c_str()) != 0) return last_error();
    remove_temp.cancel();
    ignore_result(sync_directory(dir), "the new file is in place; only its durability across a crash is less sure");
    return {};
}

Result<EmptyFileWrite, std::error_code> write_empty_file(const std::filesystem::path& path) {
    // O_NOFOLLOW refuses a link at the name; O_NONBLOCK makes opening a FIFO without a reader
    // fail at once instead of waiting for one. No O_TRUNC: what the name holds is known only
    // after the open, and only a regular file of its own may lose its content.
    const int fd = retry_on_eintr([&] {
        return ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    });
    if (fd < 0) {
        const std::error_code error = last_error();
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return EmptyFileWrite::LeftAlone;
        return Failure{error};
    }
    UniqueFd file(fd);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return Failure{last_error()};
    // A second name of a regular file is that file: truncating it would empty the other name.
    if (!S_ISREG(info.st_mode) || info.st_nlink > 1) return EmptyFileWrite::LeftAlone;
    if (info.st_size != 0) {
        if (retry_on_eintr([&] { return ::ftruncate(file.get(), 0); }) != 0) return Failure{last_error()};
    }
    if (auto closed = file.close(); !closed) return failure_of(std::move(closed));
    return EmptyFileWrite::Written;
}

Result<ReadableFile, std::error_code> ReadableFile::open(const std::filesystem::path& path) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer. The flag stays: only a
    // regular file is kept, and for one it changes nothing (reads of it never wait), so
    // clearing it would cost two system calls on every read of a small file.
    const int fd = retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
    if (fd < 0) return Failure{last_error()};
    ReadableFile file(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return Failure{last_error()};
    if (!S_ISREG(info.st_mode)) return Failure{std::make_error_code(std::errc::invalid_argument)};
    return file;
}

void ReadableFile::close() noexcept {
    if (native_ >= 0) ::close(static_cast<int>(native_));
    native_ = -1;
}

Result<std::string, std::error_code> ReadableFile::read_all() { return read_to_end(static_cast<int>(native_)); }

bool is_reserved_path_component(std::string_view) noexcept { return false; }

bool is_usable_file_name(std::string_view name) noexcept {
    // NAME_MAX of the file systems a home lives on; a longer name fails every create.
    constexpr std::size_t LONGEST_NAME = 255;
    return name.size() <= LONGEST_NAME && name.find('/') == std::string_view::npos;
}

Result<std::filesystem::path, std::error_code> make_private_temp_dir(std::string_view prefix) {
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) return Failure{error};
    std::string name = (base / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr) return Failure{last_error()};
    return std::filesystem::path(name);
}

// POSIX has no length limit of its own form: a path the system refuses as too long is refused
// in any spelling.
std::filesystem::path long_path_form(const std::filesystem::path& path) { return path; }

namespace {

char swapped_ascii_case(char c) {
    if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    return c;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char x = a[i];
        const char y = b[i];
        if (x != y && swapped_ascii_case(x) != y) return false;
    }
    return true;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::optional<std::string> stored_name_if_different(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    std::string swapped = name;
    std::transform(swapped.begin(), swapped.end(), swapped.begin(), swapped_ascii_case);
    if (swapped == name) return std::nullopt;
    // Only a file system that ignores case finds the same file under the swapped spelling;
    // one that keeps case finds nothing there or another file, and stores the name as asked.
    struct stat asked {};
    struct stat other {};
    if (::lstat(path.c_str(), &asked) != 0) return std::nullopt;
    if (::lstat((path.parent_path() / swapped).c_str(), &other) != 0 || !same_file(asked, other)) return std::nullopt;
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(parent.c_str()), ::closedir);
    if (!dir) return std::nullopt;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view entry_name(entry->d_name);
        if (!equal_ignoring_ascii_case(entry_name, name)) continue;
        if (entry_name == name) return std::nullopt;
        return std::string(entry_name);
    }
    return std::nullopt;
}

}  // namespace qor::platform
