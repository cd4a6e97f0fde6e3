// The ".has-messages" marker beside a spool: whatever holds its name, the enqueue stores its
// row and succeeds; the marker write never follows a link, never blocks and truncates nothing
// but a regular file of that name alone (not a second name of another file); a new marker is
// private to the user; and descriptor pressure alone does not keep it out.
//
// POSIX only: each enqueue runs in a forked child, so that one that blocks can be ended and a
// descriptor limit stays within that child.
#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/spool_internal.h"
#include "platform/native.h"
#include "support/test_support.h"
#include "unit/sqlite_probe.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs body in a forked child and gives its exit code, or nothing when it has not ended
// within limit (it is then killed). The child ends with _exit, so nothing of the parent's
// test state runs there.
std::optional<int> exit_code_in_child(const std::function<int()>& body, std::chrono::milliseconds limit) {
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        int code = 125;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            platform::retry_on_eintr([&] { return ::waitpid(pid, nullptr, 0); });
            return std::nullopt;
        }
        std::this_thread::sleep_for(10ms);
    }
}

constexpr int ENQUEUE_OK = 0;
constexpr int ENQUEUE_FAILED = 1;

int enqueue_one(const fs::path& perch) {
    return spool_enqueue_at(perch, "vantil-sync-prompt", "body") ? ENQUEUE_OK : ENQUEUE_FAILED;
}

std::string kind_of(const fs::path& path) {
    const fs::file_status status = fs::symlink_status(path);
    if (fs::is_symlink(status)) return "link to " + fs::read_symlink(path).string();
    if (fs::is_fifo(status)) return "fifo";
    if (fs::is_directory(status)) return "directory";
    if (fs::is_regular_file(status)) return "file";
    return "nothing";
}

class SpoolMarker : public ::testing::Test {
protected:
    fs::path perch() const { return dir_.path() / "perch"; }
    fs::path marker() const { return perch() / ".has-messages"; }
    fs::path outside() const { return dir_.path() / "outside"; }
    std::int64_t rows() const {
        test::SqliteProbe probe(perch() / "spool.db");
        return probe.integer("SELECT COUNT(*) FROM messages");
    }

    void SetUp() override {
        fs::create_directories(perch());
        fs::create_directories(outside());
    }

private:
    test::TempDir dir_;
};

struct ForeignMarker {
    std::string what;
    // Puts something at the marker's name; may return a descriptor the test keeps open.
    std::function<int(const fs::path& marker, const fs::path& outside)> make;
    // What outside/ holds afterwards (name: content), the same as before.
    std::set<std::string> outside_after;
};

std::set<std::string> contents_of(const fs::path& dir) {
    std::set<std::string> entries;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        entries.insert(entry.is_regular_file() ? name + ": " + test::read_file(entry.path()) : name + "/");
    }
    return entries;
}

TEST_F(SpoolMarker, WhatIsNotAFileOfItsOwnIsLeftAloneAndTheEnqueueSucceeds) {
    const std::vector<ForeignMarker> cases = {
        {"a link to a file",
         [](const fs::path& marker, const fs::path& outside) {
             test::write_file(outside / "precious", "precious content");
             fs::create_symlink(outside / "precious", marker);
             return -1;
         },
         {"precious: precious content"}},
        {"a second name (hard link) of another file",
         [](const fs::path& marker, const fs::path& outside) {
             test::write_file(outside / "precious", "precious content");
             fs::create_hard_link(outside / "precious", marker);
             return -1;
         },
         {"precious: precious content"}},
        {"a dangling link",
         [](const fs::path& marker, const fs::path& outside) {
             fs::create_symlink(outside / "made-through-the-link", marker);
             return -1;
         },
         {}},
        {"a link to a directory",
         [](const fs::path& marker, const fs::path& outside) {
             fs::create_directory(outside / "dir");
             fs::create_symlink(outside / "dir", marker);
             return -1;
         },
         {"dir/"}},
        {"a FIFO without a reader",
         [](const fs::path& marker, const fs::path&) {
             EXPECT_EQ(::mkfifo(marker.c_str(), 0600), 0);
             return -1;
         },
         {}},
        {"a FIFO with a reader",
         [](const fs::path& marker, const fs::path&) {
             EXPECT_EQ(::mkfifo(marker.c_str(), 0600), 0);
             return ::open(marker.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         },
         {}},
        {"a directory",
         [](const fs::path& marker, const fs::path&) {
             fs::create_directory(marker);
             test::write_file(marker / "inside", "kept");
             return -1;
         },
         {}},
    };
    for (const ForeignMarker& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        fs::remove_all(marker(), ignored);
        for (const auto& entry : fs::directory_iterator(outside())) fs::remove_all(entry.path());
        const int held = c.make(marker(), outside());
        const std::string before = kind_of(marker());
        ASSERT_NE(before, "nothing");
        const std::int64_t rows_before = fs::exists(perch() / "spool.db") ? rows() : 0;

        EXPECT_EQ(exit_code_in_child([&] { return enqueue_one(perch()); }, 10s), ENQUEUE_OK)
            << "the enqueue failed or blocked";

        EXPECT_EQ(rows(), rows_before + 1);
        EXPECT_EQ(kind_of(marker()), before);
        EXPECT_EQ(contents_of(outside()), c.outside_after);
        if (fs::is_directory(fs::symlink_status(marker()))) {
            EXPECT_EQ(test::read_file(marker() / "inside"), "kept");
        }
        if (held >= 0) {
            char byte = 0;
            EXPECT_EQ(::read(held, &byte, 1), 0) << "nothing was written into the FIFO";
            ::close(held);
        }
    }
}

mode_t permissions_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// A marker the enqueue creates is readable by its user alone, whatever the umask lets through;
// one that exists keeps the mode it has.
TEST_F(SpoolMarker, ANewMarkerIsPrivateAndAnOldOneKeepsItsMode) {
    const mode_t previous = ::umask(022);
    const int code = enqueue_one(perch());
    ::umask(previous);
    ASSERT_EQ(code, ENQUEUE_OK);
    EXPECT_EQ(permissions_of(marker()), 0600u);

    ASSERT_EQ(::chmod(marker().c_str(), 0640), 0);
    test::write_file(marker(), "stale");
    ASSERT_EQ(enqueue_one(perch()), ENQUEUE_OK);
    EXPECT_EQ(permissions_of(marker()), 0640u);
    EXPECT_EQ(fs::file_size(marker()), 0u);
}

// The lowest descriptor limit under which exactly `free` descriptors are left for new opens:
// the limit just above the free-th unused descriptor number. Descriptors open above it stay
// open and usable, but no new one can take their numbers.
rlim_t limit_leaving_free(int free) {
    int fd = 0;
    for (int left = free; fd < 65536; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF && --left == 0) break;
    }
    return static_cast<rlim_t>(fd) + 1;
}

// With three descriptors free, the open connection (database, log, shared memory) takes them
// all, so the marker cannot go in while it is open; once it is closed, it can.
TEST_F(SpoolMarker, DescriptorPressureAloneDoesNotKeepTheMarkerOut) {
    constexpr int ENQUEUES = 20;
    ASSERT_EQ(enqueue_one(perch()), ENQUEUE_OK);  // the spool exists before the limit is set
    const std::optional<int> code = exit_code_in_child(
        [&] {
            const rlim_t limit = limit_leaving_free(3);
            struct rlimit current {};
            if (::getrlimit(RLIMIT_NOFILE, &current) != 0 || limit > current.rlim_max) return 120;
            const struct rlimit lowered { limit, current.rlim_max };
            if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return 121;
            int markers = 0;
            for (int i = 0; i < ENQUEUES; ++i) {
                std::error_code ignored;
                fs::remove(marker(), ignored);
                if (enqueue_one(perch()) != ENQUEUE_OK) return 100 + i;
                if (fs::is_regular_file(marker())) ++markers;
            }
            return markers;
        },
        60s);
    ASSERT_TRUE(code) << "the enqueues did not finish";
    ASSERT_LT(*code, 100) << "an enqueue failed (exit code " << *code << ")";
    EXPECT_EQ(*code, ENQUEUES) << "enqueues that left their marker";
    EXPECT_EQ(rows(), ENQUEUES + 1);
}

}  // namespace
}  // namespace qor

#endif  // _WIN32
