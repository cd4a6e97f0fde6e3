// The POSIX side of the operating-system layer, on real files, processes and sockets.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <system_error>

#include "platform/platform.h"
#include "platform/tcp.h"
#include "support/test_support.h"

namespace qor {
namespace {

using platform::ChildProcess;
using platform::StdinMode;

TEST(PlatformDirectories, CreatesEveryMissingLevelPrivately) {
    test::TempDir dir;
    // Three levels are missing, so the call has to create the parents as well as the last
    // directory.
    const auto deep = dir.path() / "a" / "b" / "c";
    ASSERT_TRUE(platform::create_directories(deep));
    for (const auto& level : {dir.path() / "a", dir.path() / "a" / "b", deep}) {
        struct stat info {};
        ASSERT_EQ(::stat(level.c_str(), &info), 0) << level;
        // The mask drops the file type and the special bits. Each level must be 0700, not only the
        // deepest, because a parent created with wider rights would let other users list it.
        EXPECT_EQ(info.st_mode & 0777, 0700u) << level;
    }
    EXPECT_TRUE(platform::create_directories(deep)) << "an existing directory is success";
}

TEST(PlatformDirectories, ReportsAFileInTheWay) {
    test::TempDir dir;
    test::write_file(dir.path() / "file", "x");
    // A file can block the path in two places: as a parent of the new directory, or as the last
    // component. The second shows that an existing path counts as success only when it is a
    // directory.
    EXPECT_FALSE(platform::create_directories(dir.path() / "file" / "sub"));
    EXPECT_FALSE(platform::create_directories(dir.path() / "file"));
}

TEST(PlatformReplaceFile, WritesWholeContentAndLeavesNoTemporaryFile) {
    test::TempDir dir;
    const auto path = dir.path() / "settings.json";
    ASSERT_TRUE(platform::replace_file(path, "first"));
    // The second call finds the file already there, so this covers replacing as well as creating.
    ASSERT_TRUE(platform::replace_file(path, "second, longer"));
    EXPECT_EQ(test::read_file(path), "second, longer");
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
    // The one entry is settings.json itself. A temporary file left by either call would make it
    // two.
    EXPECT_EQ(entries, 1);
}

TEST(PlatformReplaceFile, RefusesADirectoryAndLeavesItAlone) {
    test::TempDir dir;
    const auto path = dir.path() / "settings.json";
    std::filesystem::create_directory(path);
    // The file inside shows that the directory was neither emptied nor swapped for a new one.
    test::write_file(path / "inside", "kept");
    EXPECT_FALSE(platform::replace_file(path, "x"));
    EXPECT_EQ(test::read_file(path / "inside"), "kept");
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1) << "no temporary file left behind";
}

TEST(PlatformEnvironment, SetsRemovesAndTellsInvalidUtf8) {
    {
        // Lives only to the end of this block. The check after the block relies on its destructor
        // to remove the variable again.
        test::ScopedEnv env("QOR_PLATFORM_TEST", "caf\xc3\xa9");
        auto value = platform::get_env("QOR_PLATFORM_TEST");
        ASSERT_TRUE(value);
        EXPECT_EQ(value->text, "caf\xc3\xa9");
        EXPECT_TRUE(value->valid_unicode);
    }
    EXPECT_FALSE(platform::get_env("QOR_PLATFORM_TEST"));
    // The byte 0xff never occurs in UTF-8. The variable still counts as set, and only the flag
    // reports the bad text, so callers can tell it from a missing one.
    test::ScopedEnv env("QOR_PLATFORM_TEST", "\xff");
    auto value = platform::get_env("QOR_PLATFORM_TEST");
    ASSERT_TRUE(value);
    EXPECT_FALSE(value->valid_unicode);
    // Environment strings end at the first null byte, so this value could only be stored as "a".
    // It is refused instead of cut short.
    EXPECT_FALSE(platform::set_env("QOR_PLATFORM_TEST", std::string_view("a\0b", 3)));
}

TEST(PlatformChild, ReportsExitCodesAndMissingPrograms) {
    test::FakePath path;
    path.add_script("ok", "exit 0");
    path.add_script("fails", "exit 3");
    for (auto [program, code] : {std::pair{"ok", 0}, std::pair{"fails", 3}}) {
        auto child = ChildProcess::spawn(program, {}, StdinMode::NullDevice);
        ASSERT_TRUE(child) << program;
        auto status = child.value().wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(status.value(), code) << program;
    }
    // A missing program is an error of spawn itself, not an exit code that wait would give later.
    EXPECT_FALSE(ChildProcess::spawn("no-such-program", {}, StdinMode::NullDevice));
}

TEST(PlatformChild, DestructorKillsAndReapsARunningChild) {
    test::FakePath path;
    // With exec, sleep takes over the shell's process, so the pid below is that of sleep and
    // killing it leaves no grandchild running. The absolute path does not depend on what PATH
    // holds.
    path.add_script("sleeper", "exec /bin/sleep 30");
    // Declared outside the block because it is needed after the child object is gone.
    std::uint32_t pid = 0;
    {
        auto child = ChildProcess::spawn("sleeper", {}, StdinMode::NullDevice);
        ASSERT_TRUE(child);
        pid = child.value().pid();
        auto status = child.value().try_wait();
        ASSERT_TRUE(status);
        // An empty optional inside a successful result means "still running", which is different
        // from try_wait failing.
        EXPECT_FALSE(status.value().has_value());
    }
    // A killed child keeps its pid until its parent waits for it, so the destructor must do both
    // before it returns.
    EXPECT_FALSE(platform::process_alive(pid)) << "reaped, not a zombie";
}

TEST(PlatformProcessAlive, KnowsItselfAndRejectsSpecialIds) {
    EXPECT_TRUE(platform::process_alive(platform::current_pid()));
    // To kill(), pid 0 means the caller's own process group, not a process with that number.
    EXPECT_FALSE(platform::process_alive(0));
    EXPECT_FALSE(platform::process_alive(0xFFFFFFFFu)) << "would be kill(-1)";
    // As a signed 32-bit pid this is the lowest negative number, and kill() takes negative pids as
    // groups.
    EXPECT_FALSE(platform::process_alive(0x80000000u));
}

// Each accept error by what the next accept can do: wait for descriptors, go on at once, or
// nothing at all.
TEST(PlatformAcceptFailure, TellsShortageAbortedConnectionAndBrokenListenerApart) {
    using platform::AcceptFailure;
    // Grouped by outcome. On Linux, accept also hands over network errors already pending on the
    // new connection, so ENETDOWN or EHOSTUNREACH spoils that one connection and not the listener.
    const struct {
        int error;
        AcceptFailure kind;
    } cases[] = {
        {EMFILE, AcceptFailure::OutOfResources},          {ENFILE, AcceptFailure::OutOfResources},
        {ENOBUFS, AcceptFailure::OutOfResources},         {ENOMEM, AcceptFailure::OutOfResources},
        {ECONNABORTED, AcceptFailure::ConnectionAborted}, {EPROTO, AcceptFailure::ConnectionAborted},
#ifdef __linux__
        {ENETDOWN, AcceptFailure::ConnectionAborted},     {ENOPROTOOPT, AcceptFailure::ConnectionAborted},
        {EHOSTDOWN, AcceptFailure::ConnectionAborted},    {ENONET, AcceptFailure::ConnectionAborted},
        {EHOSTUNREACH, AcceptFailure::ConnectionAborted}, {EOPNOTSUPP, AcceptFailure::ConnectionAborted},
        {ENETUNREACH, AcceptFailure::ConnectionAborted},
#endif
        {EBADF, AcceptFailure::ListenerBroken},           {ENOTSOCK, AcceptFailure::ListenerBroken},
        {EINVAL, AcceptFailure::ListenerBroken},          {EFAULT, AcceptFailure::ListenerBroken},
        {EPERM, AcceptFailure::ListenerBroken},
    };
    for (const auto& c : cases) {
        // The numbers are errno values, which on POSIX belong to the system category.
        EXPECT_EQ(platform::classify_accept_failure(std::error_code(c.error, std::system_category())), c.kind)
            << std::strerror(c.error);
    }
    // This code comes from the future category, so its number must not be read as an errno. It
    // lands in the kind for errors after which accepting again is no use.
    EXPECT_EQ(platform::classify_accept_failure(std::make_error_code(std::future_errc::broken_promise)),
              AcceptFailure::ListenerBroken)
        << "an error that no accept gives";
}

}  // namespace
}  // namespace qor
