// The operating-system layer's contract: everything the library needs from the system that
// differs between POSIX and Windows. This header holds the environment, the file system and
// processes; "platform/tcp.h" holds TCP, and "platform/native.h" the system's own headers and
// forms for code that calls the system directly. Each concern is implemented once per
// platform, in posix_<concern>.cpp and win32_<concern>.cpp (CMake compiles the set that
// fits), and what reads alike on both in <concern>.cpp; the headers that only those files
// share are posix_*.h, win32_*.h and file_system_internal.h. The layer stands on the base
// layer alone (src/base/, <qor/result.h>). Every function may be called from any thread;
// callers serialise changes of one environment variable themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <qor/result.h>

namespace qor::platform {

// ---------------------------------------------------------------------------------------
// Environment

// A variable's value as UTF-8 bytes. valid_unicode is false when the system's value is not
// valid Unicode (invalid UTF-8 on POSIX, a lone surrogate on Windows); text then holds the
// raw value (POSIX) or a lossless WTF-8 form of it (Windows).
struct EnvValue {
    std::string text;
    bool valid_unicode = true;
};

// The variable's value, or nothing when it is not set.
std::optional<EnvValue> get_env(const char* name);
// Sets the variable. Fails with invalid_argument for a value or name the system cannot hold.
Result<void, std::error_code> set_env(const char* name, std::string_view value);
// Removes the variable; removing an unset variable succeeds.
Result<void, std::error_code> unset_env(const char* name);

// Which rules pick the default home directory on this platform.
enum class HomeRules { Windows, Posix };
HomeRules home_rules();

// ---------------------------------------------------------------------------------------
// File system

// The form of path that the system's file calls take whatever its length. On Windows a path
// near or past MAX_PATH (260 UTF-16 units) becomes absolute, normalised and prefixed with
// \\?\ (\\?\UNC\ for a share), the form in which the wide calls take up to 32,767 units
// without the system's long-path setting; a shorter one, and every path on POSIX, is
// returned as it is. Names appended to the result must use backslashes and no "." or "..".
std::filesystem::path long_path_form(const std::filesystem::path& path);

// True when path leads to something, following links: a file, a directory, a link to either.
// A dangling link, and an error of the look-up, count as "not there".
bool path_exists(const std::filesystem::path& path) noexcept;
// True when anything holds the name path, without following a link there: a dangling link
// counts. An error of the look-up counts as "not there".
bool name_exists(const std::filesystem::path& path) noexcept;

// The name under which the file system stores path's last component, in UTF-8, when that
// differs from the name asked for: a file system that ignores case (Windows always, macOS by
// default) finds "owl-a" as the directory "Owl-A". Nothing when path is missing, when it is
// stored exactly as asked, or when the look-up fails (what follows then meets the failure
// itself). On POSIX only a difference in ASCII letters is looked for.
std::optional<std::string> stored_name_if_different(const std::filesystem::path& path);

// Creates path and every missing ancestor, one level at a time. New directories are private
// to the user (mode 0700 on POSIX); existing ones are left as they are. A directory that
// exists already, or that another thread or process creates at the same moment, counts as
// success. Returns the first error otherwise.
Result<void, std::error_code> create_directories(const std::filesystem::path& path);

// The file that path leads to, found once: path itself, or, when path is a symbolic link, the
// file at the end of its chain of links. Everything done through one ResolvedFile reaches
// that file's name in its directory, whatever happens to the links meanwhile: the POSIX side
// holds the directory open and works relative to it; the Windows side keeps the file's final
// path, which holds no links. Move-only.
class ResolvedFile {
public:
    // Follows path's links once. Fails with is_a_directory when path names a directory or
    // leads to one, and otherwise with the system's error: for a loop of links, and on POSIX
    // when the directory that should hold the file is missing or cannot be opened. A dangling
    // link resolves to the missing file at its end on POSIX; on Windows, which tells where a
    // link leads only by opening what it names, it fails with the open's error.
    static Result<ResolvedFile, std::error_code> resolve(const std::filesystem::path& path);

    ResolvedFile(ResolvedFile&& other) noexcept
        : native_(std::exchange(other.native_, -1)), name_(std::move(other.name_)) {}
    ResolvedFile& operator=(ResolvedFile&& other) noexcept {
        if (this != &other) {
            close();
            native_ = std::exchange(other.native_, -1);
            name_ = std::move(other.name_);
        }
        return *this;
    }
    ResolvedFile(const ResolvedFile&) = delete;
    ResolvedFile& operator=(const ResolvedFile&) = delete;
    ~ResolvedFile() { close(); }

    // The whole content of the file now at the resolved name, read without blocking; nothing
    // when no file has the name, or when something other than a regular file has it (a pipe,
    // a device). Fails with the system's error when a file is there but cannot be opened or
    // read (access denied, an I/O error), and when a link has taken the name since (it is not
    // followed: it leads elsewhere).
    Result<std::optional<std::string>, std::error_code> read();

    // Creates a new file called name beside the resolved file, exclusively (fails with
    // file_exists when anything, a link included, has the name) and private to its user (mode
    // 0600 on POSIX, owned as the resolved file is where the system lets this process give it
    // away, as replace does; on Windows it takes the directory's permissions), holding content
    // and flushed to disk, its name too. A file that could not be written whole is removed
    // again.
    Result<void, std::error_code> create_beside(const std::filesystem::path& name, std::string_view content);

    // Makes content the whole content of the resolved file in one step: it is written to a
    // fresh temporary file in the same directory, flushed to disk and renamed over the file,
    // so a reader or a crash sees the whole old or the whole new file, and every link stays
    // as it was. The new file keeps the old one's permissions (a new file is private to the
    // user) and, on POSIX, its owner and group where the system lets this process give them
    // (root may; another user keeps at least the group when a member of it). Windows keeps no
    // owner: a replaced file belongs to whoever replaced it. The temporary file never
    // outlives the call; one left by a process that died during a call is removed by the next
    // call for the same file (a call in progress elsewhere keeps its own). Fails with
    // is_a_directory when a directory has taken the name meanwhile, nothing changed.
    Result<void, std::error_code> replace(std::string_view content);

private:
    ResolvedFile(std::intptr_t native, std::filesystem::path name) noexcept : native_(native), name_(std::move(name)) {}
    void close() noexcept;

    // POSIX: the descriptor of the file's directory, and the file's name in it. Windows: -1,
    // and the file's final path.
    std::intptr_t native_ = -1;
    std::filesystem::path name_;
};

// ResolvedFile::resolve(path), then replace(content) on it.
Result<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view content);

// How write_empty_file ended when it did not fail.
enum class EmptyFileWrite {
    Written,    // path is now an empty regular file (created, truncated, or empty already)
    LeftAlone,  // something other than a regular file of its own holds the name; it was not touched
};

// Makes path an empty regular file without following a link at path and without blocking: a
// missing file is created (private to the user: mode 0600 on POSIX), a regular file is
// truncated to zero bytes, and anything else there is left as it is: a symbolic link,
// dangling or not, a FIFO, a directory, a device, and a regular file with more than one name
// (a hard link), whose other names must not lose their content. Fails with the system's
// error when the file cannot be opened or truncated (no descriptor free, access denied, the
// directory missing); a later call may then succeed.
Result<EmptyFileWrite, std::error_code> write_empty_file(const std::filesystem::path& path);

// True for a name that this platform's file system would not take as an ordinary directory
// name even though it holds no separator (Windows: device names such as CON or COM1, a
// trailing dot or space, the characters <>:"|?* and control characters). Always false on
// POSIX.
bool is_reserved_path_component(std::string_view name) noexcept;

// True when name can be one entry of a directory here: no separator of this platform ('/',
// and '\\' on Windows), within the file system's name limit (255 bytes on POSIX, 255 UTF-16
// units on Windows), and not reserved (is_reserved_path_component). Empty names, "." and ".."
// are the caller's to refuse.
bool is_usable_file_name(std::string_view name) noexcept;

// A regular file opened for reading that stands in no one's way while it is open: others may
// read and write it, rename another file over it (as replace_file does) or delete it meanwhile.
// Windows opens it with read, write and delete sharing; POSIX never holds these back. After
// such a rename the open file still reads as the file it was. Move-only; closed by its
// destructor.
class ReadableFile {
public:
    // Opens the file at path, following links. Fails with the system's error, or with
    // invalid_argument when path names anything but a regular file (a directory, a pipe, a
    // device); nothing is opened in a way that could block.
    static Result<ReadableFile, std::error_code> open(const std::filesystem::path& path);

    ReadableFile(ReadableFile&& other) noexcept : native_(std::exchange(other.native_, -1)) {}
    ReadableFile& operator=(ReadableFile&& other) noexcept {
        if (this != &other) {
            close();
            native_ = std::exchange(other.native_, -1);
        }
        return *this;
    }
    ReadableFile(const ReadableFile&) = delete;
    ReadableFile& operator=(const ReadableFile&) = delete;
    ~ReadableFile() { close(); }

    // Everything from the current position to the end of the file, or the error of a read.
    Result<std::string, std::error_code> read_all();

private:
    explicit ReadableFile(std::intptr_t native) noexcept : native_(native) {}
    void close() noexcept;

    std::intptr_t native_ = -1;  // descriptor on POSIX, file HANDLE on Windows; -1 when closed
};

// Creates a fresh, empty directory that only the current user can use, under the system's
// temporary directory; its name starts with prefix.
Result<std::filesystem::path, std::error_code> make_private_temp_dir(std::string_view prefix);

// How create_private_file ended when it did not fail.
enum class PrivateCreate {
    Created,  // path is a new, empty regular file, private to the user
    Existed,  // something already had the name (whoever made it, when, and whatever it is)
};

// Creates path as an empty regular file if nothing has that name yet, in one exclusive step:
// of several threads or processes that try at once, one creates it and the others find it
// there. For the library's own databases, which SQLite would otherwise create with its default
// mode (0644 less the umask), readable by everyone who can reach the directory. POSIX: mode
// 0600 (less what the umask removes); a link at path, even a dangling one, counts as existing
// and is not followed. Windows: a new file that takes the security of its directory, as the
// library's directories do. What exists keeps its mode and content. Fails with the system's
// error (a missing directory, access denied, no descriptor free).
Result<PrivateCreate, std::error_code> create_private_file(const std::filesystem::path& path);

// How remove_regular_file ended when it did not fail.
enum class FileRemoval {
    Removed,    // path named a regular file, and that name is gone
    Missing,    // nothing was there
    LeftAlone,  // something other than a regular file holds the name; it was not touched
};

// Removes the regular file at path (the spool's marker) without following a link at path: a
// symbolic link (dangling or not), a directory, a FIFO or a device there is left as it is.
// Fails with the system's error when the file is there but cannot be removed (access denied;
// on Windows also a file held open without delete sharing). On Windows a file that another
// process holds open with delete sharing is gone once that process closes it.
Result<FileRemoval, std::error_code> remove_regular_file(const std::filesystem::path& path);

// What tells one file from another whatever its name: the device and inode on POSIX, the
// volume's serial number and the file index on Windows. A holder of an open file compares it
// with the name's to see whether the name still names that file.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file at path, following links; nothing when there is none or it cannot
// be read.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path) noexcept;

// Gives the file at from the name to, on the same file system, in one step and never over
// anything: fails with file_exists when something (a link included) has the name to already,
// and leaves both names as they were on any failure. POSIX: renameat2 with RENAME_NOREPLACE
// where the system has it, else a hard link and the unlink of from; Windows: MoveFileExW
// without MOVEFILE_REPLACE_EXISTING, which also fails while another process holds the file
// open without delete sharing, as SQLite opens its databases.
Result<void, std::error_code> move_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// ---------------------------------------------------------------------------------------
// Waking a waiter

// ---------------------------------------------------------------------------------------
// The console

// Standard output and error as UTF-8 bytes, each line ending in LF, for the life of the
// value; made once at the start of main. On Windows both streams are put in binary mode (text
// mode would write CR LF on standard error beside LF on binary standard output, mixed in a
// capture of both), and a console's output code page is set to UTF-8 and put back at the end,
// as the console is shared with the shell that started the program: in its default code page
// a console shows each byte of UTF-8 as a character of its own ("…" as three). Nothing on
// POSIX. Not copyable.
class Utf8StandardStreams {
public:
    Utf8StandardStreams() noexcept;
    Utf8StandardStreams(const Utf8StandardStreams&) = delete;
    Utf8StandardStreams& operator=(const Utf8StandardStreams&) = delete;
    ~Utf8StandardStreams();

private:
    unsigned previous_code_page_ = 0;  // 0: nothing to put back
};

// ---------------------------------------------------------------------------------------
// Pauses

// How sleep_for slept.
enum class SleepTimer {
    Precise,   // a timer of the system's finest resolution (POSIX: nanosleep)
    Fallback,  // Windows without a high-resolution waitable timer (before 10 1803, Wine):
               // whole-millisecond sleeps for the bulk, yields up to the end
};

// Sleeps for at least duration, which may be well below a millisecond, and returns how.
// Windows' Sleep rounds up to whole timer ticks (about 15.6 ms unless someone raised the
// process-wide timer rate, which is not done here), and some runtimes' sleep_for returns at
// once below 1 ms; a high-resolution waitable timer keeps the pause near what was asked.
SleepTimer sleep_for(std::chrono::microseconds duration) noexcept;

#ifdef _WIN32
// True when a file lock asked for on an overlapped handle, and left pending, is granted once
// its holder lets go, as on Windows: what a waiter that blocks for a lock needs. Wine does not
// grant such a lock (its pending lock wait is not implemented), so there the waiter would sit
// out its whole timeout; the answer is false under Wine, told by ntdll's wine_get_version.
bool pending_file_locks_are_granted() noexcept;
#endif

// A flag one side raises and another waits for, that a signal handler may raise too and an
// event loop may wait on: a pipe on POSIX (raise writes a byte; the read end is readable while
// raised), a manual-reset event on Windows. Move-only; released by its destructor.
class WakeSignal {
public:
    // Fails with the system's error when the pipe or event cannot be made.
    static Result<WakeSignal, std::error_code> create();

    WakeSignal(WakeSignal&& other) noexcept
        : wait_end_(std::exchange(other.wait_end_, -1)), raise_end_(std::exchange(other.raise_end_, -1)) {}
    WakeSignal& operator=(WakeSignal&& other) noexcept {
        if (this != &other) {
            release();
            wait_end_ = std::exchange(other.wait_end_, -1);
            raise_end_ = std::exchange(other.raise_end_, -1);
        }
        return *this;
    }
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;
    ~WakeSignal() { release(); }

    // Raises the flag. Async-signal-safe on POSIX (one write of one byte); never blocks.
    void raise() const noexcept;
    // Waits up to timeout for the flag; true when it was raised, and then it is lowered again.
    bool wait(std::chrono::milliseconds timeout) const noexcept;
    // What an event loop waits on: the pipe's read end (readable while raised) on POSIX, the
    // event's HANDLE (signaled while raised) on Windows.
    std::intptr_t native() const noexcept { return wait_end_; }

private:
    WakeSignal(std::intptr_t wait_end, std::intptr_t raise_end) noexcept : wait_end_(wait_end), raise_end_(raise_end) {}
    void release() noexcept;

    std::intptr_t wait_end_ = -1;   // POSIX: the pipe's read end; Windows: the event
    std::intptr_t raise_end_ = -1;  // POSIX: the pipe's write end; Windows: unused (-1)
};

// Changes to one name in a directory: a file of that name created, moved in, or closed after
// a write (inotify on Linux; on Windows a change notification, which tells of any file created,
// renamed or written in the directory, so it may wake more often). A waiter that wakes still
// looks for itself: a wake says only that something may have changed. Move-only; released by
// its destructor.
class DirectoryWatch {
public:
    enum class Wake { Changed, Interrupted, TimedOut };

    // Fails with the system's error when the watch cannot be set (no directory, the system's
    // limit on watches reached).
    static Result<DirectoryWatch, std::error_code> create(const std::filesystem::path& dir, std::string_view name);

    DirectoryWatch(DirectoryWatch&& other) noexcept
        : native_(std::exchange(other.native_, -1)), name_(std::move(other.name_)) {}
    DirectoryWatch& operator=(DirectoryWatch&& other) noexcept {
        if (this != &other) {
            release();
            native_ = std::exchange(other.native_, -1);
            name_ = std::move(other.name_);
        }
        return *this;
    }
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;
    ~DirectoryWatch() { release(); }

    // Waits up to timeout for a change, or until interrupt is raised (which it leaves raised).
    Wake wait(std::chrono::milliseconds timeout, const WakeSignal& interrupt) noexcept;

private:
    DirectoryWatch(std::intptr_t native, std::string name) noexcept : native_(native), name_(std::move(name)) {}
    void release() noexcept;

    std::intptr_t native_ = -1;  // POSIX: the inotify descriptor; Windows: the notification's HANDLE
    std::string name_;
};

// ---------------------------------------------------------------------------------------
// Processes

std::uint32_t current_pid();

// True when a process with this id exists (the caller may query it, or exists but belongs to
// someone else). Ids that the system cannot name as a single process answer false. Windows:
// true exactly when the process can be opened for a limited query; access denied is false.
bool process_alive(std::uint32_t pid);

enum class StdinMode { NullDevice, Inherit };

// A child process started by this process. Move-only; the destructor of a child that was not
// waited for terminates it and reaps it, so no child outlives its owner.
class ChildProcess {
public:
    // Starts program, found through the executable search path, with the given arguments
    // (not counting the program name). Standard output and standard error go to the null
    // device; standard input as asked. No window on platforms that have console windows.
    // Fails when the program cannot be started (not found, not executable, ...).
    static Result<ChildProcess, std::error_code> spawn(const std::string& program, const std::vector<std::string>& args,
                                                       StdinMode stdin_mode);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // Without waiting: the exit code when the child has ended, nothing while it runs, or the
    // error of the query. A child ended by a signal reports a non-zero code (128 + signal).
    Result<std::optional<int>, std::error_code> try_wait();
    // Asks the system to end the child at once.
    Result<void, std::error_code> terminate();
    // Blocks until the child has ended; its exit code, or the error of the wait.
    Result<int, std::error_code> wait();

    std::uint32_t pid() const noexcept;

private:
    explicit ChildProcess(std::intptr_t native) noexcept : native_(native) {}
    void release() noexcept;
    std::error_code query_failed() noexcept;

    std::intptr_t native_ = -1;  // pid on POSIX, process HANDLE on Windows; -1 when reaped
    std::uint32_t pid_ = 0;
};

}  // namespace qor::platform
