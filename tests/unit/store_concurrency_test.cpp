// Many writers at once on one spool that does not exist yet: threads of one process, then
// separate processes, each calling the spool directly or the delivery router for an agent that
// is registered but cannot be reached. Every enqueue must succeed and every message must be
// stored exactly once.
//
// The race that matters is the creation of the spool, so QOR_STRESS=1 repeats each test
// on several fresh spools; the default is one round.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <qor/delivery.h>
#include <qor/spool.h>

#include "common/spool_internal.h"
#include "platform/platform.h"
#include "support/store_schemas.h"
#include "support/test_support.h"
#include "unit/sqlite_probe.h"

// Writer processes are forked, which needs POSIX; elsewhere only the thread test runs.
#if __has_include(<sys/wait.h>) && __has_include(<unistd.h>)
#define QOR_TEST_CAN_FORK 1
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

namespace qor {
namespace {

namespace fs = std::filesystem;
using test::SqliteProbe;

struct StressSize {
    int writers = 16;
    int messages_per_writer = 500;
    int rounds = 1;
};

StressSize stress_size() {
    const auto full = platform::get_env("QOR_STRESS");
    if (full && full->text == "1") return {16, 500, 10};
    return {};
}

std::string sender_of(int writer) { return "writer-" + std::to_string(writer); }
std::string body_of(int writer, int sequence) {
    return "writer " + std::to_string(writer) + " message " + std::to_string(sequence);
}

// The outcome of one writer: how many sends failed and the first few failures.
struct WriterReport {
    int failures = 0;
    std::string first_errors;
};

// Hands one message of a writer to the store under test; false with error set when it was
// refused. The router reports nothing, so its losses show only in the row count.
using Send = std::function<bool(int writer, int sequence, std::string& error)>;

Send enqueue_to(const fs::path& perch) {
    return [perch](int writer, int sequence, std::string& error) {
        const StoreResult<> result = spool_enqueue_at(perch, sender_of(writer), body_of(writer, sequence));
        if (!result) error = result.error().describe();
        return result.has_value();
    };
}

Send deliver_to(std::string owl_id) {
    return [owl_id](int writer, int sequence, std::string&) {
        deliver_message(owl_id, sender_of(writer), body_of(writer, sequence));
        return true;
    };
}

WriterReport run_writer(const Send& send, int writer, int messages) {
    WriterReport report;
    for (int sequence = 0; sequence < messages; ++sequence) {
        std::string error;
        if (send(writer, sequence, error)) continue;
        if (++report.failures <= 3) report.first_errors += error + "\n";
    }
    return report;
}

// Every message of every writer is stored exactly once, and the database is sound.
void expect_every_message_once(const fs::path& perch, const StressSize& size) {
    SqliteProbe probe(perch / "spool.db", SQLITE_OPEN_READONLY);
    const std::int64_t expected = static_cast<std::int64_t>(size.writers) * size.messages_per_writer;
    EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM messages"), expected);
    EXPECT_EQ(probe.integer("SELECT COUNT(DISTINCT id) FROM messages"), expected);
    EXPECT_EQ(probe.text("PRAGMA integrity_check"), "ok");

    std::set<std::pair<std::string, std::string>> wanted;
    for (int writer = 0; writer < size.writers; ++writer)
        for (int sequence = 0; sequence < size.messages_per_writer; ++sequence)
            wanted.emplace(sender_of(writer), body_of(writer, sequence));
    int duplicates = 0;
    int unexpected = 0;
    for (const auto& row : probe.rows("SELECT from_id, body FROM messages")) {
        if (row.size() != 2 || !row[0] || !row[1]) {
            ++unexpected;
            continue;
        }
        if (wanted.erase({*row[0], *row[1]}) == 1) continue;
        ++duplicates;
    }
    EXPECT_EQ(duplicates, 0) << "rows stored twice or not written by any writer";
    EXPECT_EQ(unexpected, 0);
    EXPECT_TRUE(wanted.empty()) << wanted.size() << " messages missing";
    EXPECT_TRUE(fs::exists(perch / ".has-messages"));
}

constexpr std::string_view BUSY_OWL = "busy-owl";

// One round with writer threads of this process, into the perch that send writes to.
void send_from_threads(const Send& send, const fs::path& perch, const StressSize& size) {
    std::vector<WriterReport> reports(static_cast<std::size_t>(size.writers));
    {
        std::latch start(1);  // outlives the threads, which are joined at the end of the block
        std::vector<std::jthread> threads;
        try {
            for (int writer = 0; writer < size.writers; ++writer) {
                threads.emplace_back([&, writer] {
                    start.wait();
                    reports[static_cast<std::size_t>(writer)] = run_writer(send, writer, size.messages_per_writer);
                });
            }
        } catch (...) {
            start.count_down();  // lets the threads already started finish, so they can be joined
            throw;
        }
        start.count_down();
    }
    for (int writer = 0; writer < size.writers; ++writer) {
        const WriterReport& report = reports[static_cast<std::size_t>(writer)];
        EXPECT_EQ(report.failures, 0) << "writer " << writer << ":\n" << report.first_errors;
    }
    expect_every_message_once(perch, size);
}

TEST(StoreConcurrency, ThreadsEnqueueToOneNewSpoolWithoutLoss) {
    const StressSize size = stress_size();
    for (int round = 0; round < size.rounds && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const test::TempDir dir;
        const fs::path perch = dir.path() / "owlery" / BUSY_OWL;
        send_from_threads(enqueue_to(perch), perch, size);
    }
}

#ifdef QOR_TEST_CAN_FORK

// A file descriptor, closed when the object goes.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) noexcept : fd_(fd) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { reset(); }
    int get() const noexcept { return fd_; }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Forked writer processes, killed and reaped by the destructor unless they were waited for.
class WriterProcesses {
public:
    WriterProcesses() = default;
    WriterProcesses(const WriterProcesses&) = delete;
    WriterProcesses& operator=(const WriterProcesses&) = delete;
    ~WriterProcesses() {
        for (const pid_t pid : running_) {
            ::kill(pid, SIGKILL);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    void add(pid_t pid) { running_.push_back(pid); }

    // Waits until every process has ended or the deadline has passed; the exit codes of the
    // ended ones, -1 for one killed by a signal. Processes still running stay in the set.
    std::vector<int> wait_all(std::chrono::steady_clock::time_point deadline) {
        std::vector<int> codes;
        while (!running_.empty() && std::chrono::steady_clock::now() < deadline) {
            for (auto it = running_.begin(); it != running_.end();) {
                int status = 0;
                const pid_t done = ::waitpid(*it, &status, WNOHANG);
                if (done == *it) {
                    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
                    it = running_.erase(it);
                } else {
                    ++it;
                }
            }
            if (!running_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return codes;
    }

    std::size_t still_running() const noexcept { return running_.size(); }

private:
    std::vector<pid_t> running_;
};

constexpr int WRITER_OK = 0;
constexpr int WRITER_FAILED = 1;
constexpr int WRITER_CRASHED = 2;

// The body of a forked writer: waits for the barrier, writes, leaves a report file, and ends
// with _exit so that nothing of the parent's test state runs in the child.
[[noreturn]] void writer_process(int barrier_read_end, const Send& send, const fs::path& report_file, int writer,
                                 int messages) {
    int code = WRITER_CRASHED;
    try {
        char ignored = 0;
        // Returns at end of file, once the parent has closed the pipe's write end.
        while (::read(barrier_read_end, &ignored, 1) < 0 && errno == EINTR) {
        }
        const WriterReport report = run_writer(send, writer, messages);
        test::write_file(report_file, std::to_string(report.failures) + " failed\n" + report.first_errors);
        code = report.failures == 0 ? WRITER_OK : WRITER_FAILED;
    } catch (...) {
        code = WRITER_CRASHED;
    }
    ::_exit(code);
}

// One round with forked writers, into the perch that send writes to; their reports go to root.
void send_from_processes(const Send& send, const fs::path& root, const fs::path& perch, const StressSize& size) {
    const fs::path reports = root / "reports";
    fs::create_directories(reports);

    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    OwnedFd barrier_read(ends[0]);
    OwnedFd barrier_write(ends[1]);
    WriterProcesses writers;
    for (int writer = 0; writer < size.writers; ++writer) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0) << "fork failed";
        if (pid == 0) {
            barrier_write.reset();
            writer_process(barrier_read.get(), send, reports / std::to_string(writer), writer,
                           size.messages_per_writer);
        }
        writers.add(pid);
    }
    barrier_read.reset();
    barrier_write.reset();  // every writer starts now

    const std::vector<int> codes = writers.wait_all(std::chrono::steady_clock::now() + std::chrono::minutes(3));
    ASSERT_EQ(writers.still_running(), 0u) << "writers did not finish in time";
    for (int writer = 0; writer < size.writers; ++writer)
        EXPECT_EQ(test::read_file(reports / std::to_string(writer)), "0 failed\n") << "writer " << writer;
    for (const int code : codes) EXPECT_EQ(code, WRITER_OK);
    expect_every_message_once(perch, size);
}

TEST(StoreConcurrency, ProcessesEnqueueToOneNewSpoolWithoutLoss) {
    const StressSize size = stress_size();
    for (int round = 0; round < size.rounds && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const test::TempDir dir;
        const fs::path perch = dir.path() / "owlery" / BUSY_OWL;
        send_from_processes(enqueue_to(perch), dir.path(), perch, size);
    }
}

// An agent with a registry row whose loopback port refuses connections (a socket bound to it
// but not listening holds the port for the test) and whose pid is this process, which is
// alive: every delivery fails to connect, keeps the row and falls back to the spool.
class UnreachableAgent {
public:
    explicit UnreachableAgent(const fs::path& home)
        : home_env_("QOR_HOME", home.string()), socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
        fs::create_directories(home / "owlery");
        registry_ = home / "owlery" / ".registry";
        SqliteProbe registry(registry_);
        registry.exec(test::AGENTS_TABLE_SQL);
        registry.exec("INSERT INTO agents VALUES ('" + std::string(BUSY_OWL) + "', '127.0.0.1:" +
                      std::to_string(ntohs(address.sin_port)) + "', " + std::to_string(platform::current_pid()) +
                      ", 'now')");
    }

    std::int64_t registry_rows() {
        SqliteProbe registry(registry_, SQLITE_OPEN_READONLY);
        return registry.integer("SELECT COUNT(*) FROM agents");
    }

private:
    test::ScopedEnv home_env_;
    OwnedFd socket_;
    fs::path registry_;
};

TEST(StoreConcurrency, ThreadsDeliverToAnUnreachableAgentWithoutLoss) {
    const StressSize size = stress_size();
    for (int round = 0; round < size.rounds && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const test::TempDir dir;
        UnreachableAgent agent(dir.path());
        send_from_threads(deliver_to(std::string(BUSY_OWL)), dir.path() / "owlery" / BUSY_OWL, size);
        EXPECT_EQ(agent.registry_rows(), 1) << "the row of a living agent stays";
    }
}

TEST(StoreConcurrency, ProcessesDeliverToAnUnreachableAgentWithoutLoss) {
    const StressSize size = stress_size();
    for (int round = 0; round < size.rounds && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const test::TempDir dir;
        UnreachableAgent agent(dir.path());
        send_from_processes(deliver_to(std::string(BUSY_OWL)), dir.path(), dir.path() / "owlery" / BUSY_OWL, size);
        EXPECT_EQ(agent.registry_rows(), 1) << "the row of a living agent stays";
    }
}

#endif  // QOR_TEST_CAN_FORK

}  // namespace
}  // namespace qor
