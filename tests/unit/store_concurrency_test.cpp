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
#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/concurrent_writer.h"
#include "support/loopback_peer.h"
#include "support/store_schemas.h"
#include "support/test_support.h"
#include "support/writer_processes.h"
#include "unit/sqlite_probe.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using test::deliver_to;
using test::enqueue_to;
using test::run_writer;
using test::Send;
using test::SqliteProbe;
using test::WriterReport;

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
            wanted.emplace(test::writer_sender(writer), test::writer_body(writer, sequence));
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
                    reports[static_cast<std::size_t>(writer)] = run_writer(send, writer, 0, size.messages_per_writer);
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

TEST(StoreConcurrencySlow, ThreadsEnqueueToOneNewSpoolWithoutLoss) {
    const StressSize size = stress_size();
    for (int round = 0; round < size.rounds && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const test::TempDir dir;
        const fs::path perch = dir.path() / "owlery" / BUSY_OWL;
        send_from_threads(enqueue_to(perch), perch, size);
    }
}

// How many batches a writer process sends its messages in. Wine's server keeps every file
// handle that a process closes open on its side for as long as any process holds a lock on
// the same file, and a spool that 16 processes write without pause is locked all the time: the
// handles of 8000 enqueues exceed its descriptor limit, and opens start failing with "too many
// open files". Between two batches no writer holds the spool open, so the server lets go of
// them; within a batch all 16 still write at once. On Windows and POSIX: one batch.
int writer_batches() { return test::running_under_wine() ? 5 : 1; }

// One round with writer processes, each enqueueing into perch (store "enqueue") or delivering
// to the owl id (store "deliver"); their go files and reports are kept in root.
void send_from_processes(const std::string& store, const std::string& target, const fs::path& root,
                         const fs::path& perch, const StressSize& size) {
    const fs::path dir = root / "writers";
    fs::create_directories(dir);
    const int batches = writer_batches();

    test::WriterProcesses writers(test::helper_program());
    for (int writer = 0; writer < size.writers; ++writer) {
        const std::optional<std::string> failed = writers.start({"write", store, target, std::to_string(writer),
                                                                 std::to_string(size.messages_per_writer),
                                                                 std::to_string(batches), dir.string()});
        ASSERT_FALSE(failed) << *failed;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    for (int batch = 0; batch < batches; ++batch) {
        test::write_file(dir / test::go_file_name(batch), "");  // every writer starts the batch now
        ASSERT_TRUE(test::wait_for_batch(writers, dir, batch, deadline))
            << "the writers did not finish batch " << batch << " in time or ended early";
    }
    ASSERT_TRUE(test::wait_for_exit(writers, deadline)) << "writers did not end in time";

    for (int writer = 0; writer < size.writers; ++writer) {
        for (int batch = 0; batch < batches; ++batch)
            EXPECT_EQ(test::read_file(dir / test::report_file_name(writer, batch)), "0 failed\n")
                << "writer " << writer << ", batch " << batch;
    }
    for (const std::optional<int>& code : writers.codes()) EXPECT_EQ(code, 0);
    expect_every_message_once(perch, size);
}

TEST(StoreConcurrencySlow, ProcessesEnqueueToOneNewSpoolWithoutLoss) {
    const StressSize size = stress_size();
    for (int round = 0; round < size.rounds && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const test::TempDir dir;
        const fs::path perch = dir.path() / "owlery" / BUSY_OWL;
        send_from_processes("enqueue", perch.string(), dir.path(), perch, size);
    }
}

// An agent with a registry row whose loopback port refuses connections (a socket bound to it
// but not listening holds the port for the test) and whose pid is this process, which is
// alive: every delivery fails to connect, keeps the row and falls back to the spool.
class UnreachableAgent {
public:
    explicit UnreachableAgent(const fs::path& home)
        : home_env_("QOR_HOME", home.string()), port_(test::LoopbackSocket::bind(test::LoopbackFamily::V4, false)) {
        EXPECT_TRUE(port_) << "cannot bind a loopback port";
        fs::create_directories(home / "owlery");
        registry_ = home / "owlery" / ".registry";
        SqliteProbe registry(registry_);
        registry.exec(test::AGENTS_TABLE_SQL);
        registry.exec("INSERT INTO agents VALUES ('" + std::string(BUSY_OWL) + "', '" +
                      (port_ ? port_->address_text() : std::string()) + "', " +
                      std::to_string(platform::current_pid()) + ", 'now')");
    }

    std::int64_t registry_rows() {
        SqliteProbe registry(registry_, SQLITE_OPEN_READONLY);
        return registry.integer("SELECT COUNT(*) FROM agents");
    }

private:
    test::ScopedEnv home_env_;
    std::optional<test::LoopbackSocket> port_;
    fs::path registry_;
};

TEST(StoreConcurrencySlow, ThreadsDeliverToAnUnreachableAgentWithoutLoss) {
    const StressSize size = stress_size();
    for (int round = 0; round < size.rounds && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const test::TempDir dir;
        UnreachableAgent agent(dir.path());
        send_from_threads(deliver_to(std::string(BUSY_OWL)), dir.path() / "owlery" / BUSY_OWL, size);
        EXPECT_EQ(agent.registry_rows(), 1) << "the row of a living agent stays";
    }
}

TEST(StoreConcurrencySlow, ProcessesDeliverToAnUnreachableAgentWithoutLoss) {
    const StressSize size = stress_size();
    for (int round = 0; round < size.rounds && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const test::TempDir dir;
        UnreachableAgent agent(dir.path());
        send_from_processes("deliver", std::string(BUSY_OWL), dir.path(), dir.path() / "owlery" / BUSY_OWL, size);
        EXPECT_EQ(agent.registry_rows(), 1) << "the row of a living agent stays";
    }
}

}  // namespace
}  // namespace qor
