// qor doctor as it runs: each finding is out before the checks after it are done, --quick
// leaves the stores' page check out and says so, and the -wal and -shm of a store that a live
// process holds open (a running agent keeps its spool and the registry open) are expected,
// while the same files left by a process that ended are not. The writers' turn files beside
// the stores are never a finding.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <qor/registry.h>
#include <qor/spool.h>

#include "cli/background_run.h"
#include "cli/cli_fixture.h"
#include "common/registry_internal.h"
#include "platform/native.h"
#include "support/case_name.h"
#include "unit/sqlite_probe.h"

namespace qor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

fs::path beside(const fs::path& db, const char* suffix) {
    fs::path path = db;
    path += suffix;
    return path;
}

// Holds the byte of a WAL database's -shm that SQLite locks exclusively only while it sets the
// file up. A connection that comes to read meanwhile waits for it (SQLite retries for about
// ten seconds, then gives up with its locking-protocol error); qor doctor's look at who holds
// the store sees a process holding it.
class ShmSetupLock {
public:
    explicit ShmSetupLock(const fs::path& shm) : fd_(::open(shm.c_str(), O_RDWR | O_CLOEXEC)) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 128;
        lock.l_len = 1;
        held_ = fd_.get() >= 0 && ::fcntl(fd_.get(), F_SETLK, &lock) == 0;
    }
    bool held() const noexcept { return held_; }
    // Closing the descriptor lets the lock go.
    void release() {
        if (fd_.get() >= 0) ignore_result(fd_.close(), "the kernel drops the lock with the descriptor either way");
    }

private:
    platform::UniqueFd fd_;
    bool held_ = false;
};

class CliDoctorRunning : public CliTest {
public:
    // For the table cases, which plant through these.
    using CliTest::add_spool_row;
    using CliTest::environment;
    using CliTest::home;
    using CliTest::perch;
    using CliTest::qor;

    fs::path registry() const { return owlery() / REGISTRY_FILE_NAME; }
    fs::path spool(const std::string& owl) const { return perch(owl) / SPOOL_FILE_NAME; }

    // Gives db a -wal and -shm as a process killed mid-work leaves them: sql written by a
    // connection that never checkpointed, so that what it wrote is only in the -wal. Written
    // beside a copy of db and copied back, so that no connection of this process holds db.
    void leave_in_wal(const fs::path& db, const std::string& sql) const {
        const fs::path source = root() / "crash-source" / db.filename();
        fs::create_directories(source.parent_path());
        fs::copy_file(db, source, fs::copy_options::overwrite_existing);
        SqliteProbe live(source);
        live.exec("PRAGMA wal_autocheckpoint=0");
        live.exec(sql);
        for (const char* suffix : {"-wal", "-shm"})
            fs::copy_file(beside(source, suffix), beside(db, suffix), fs::copy_options::overwrite_existing);
    }

    // The side files that the library's writers queue their turns on (doc/sqlite-waiting.md).
    void leave_turn_files(const std::string& owl) const {
        write_file(beside(spool(owl), "-turn"), std::string(4096, '\0'));
        write_file(beside(registry(), "-turn"), std::string(4096, '\0'));
    }

    // Until the agent owl listens with its stores open: it has printed the message that
    // waited for it (so its spool is made and read), its row names it, and the registry's -shm
    // is there.
    bool listening(const std::string& owl, const BackgroundRun& agent, const std::string& waited) const {
        for (const auto deadline = Clock::now() + 20s; Clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
            if (agent.output_so_far().find(waited) != std::string::npos && lookup_pid(owl, owlery()) == agent.pid() &&
                fs::exists(beside(spool(owl), "-wal")) && fs::exists(beside(registry(), "-shm")))
                return true;
        }
        return false;
    }
};

// The first findings are out while the registry cannot be read, in both forms: each is written
// when it is found, not at the end.
TEST_F(CliDoctorRunning, PrintsWhatItFoundWhileALaterCheckWaits) {
    register_agent("gone-owl", "127.0.0.1:9", std::to_string(dead_pid()));
    leave_in_wal(registry(), "INSERT INTO agents VALUES ('late-owl', '127.0.0.1:8', " + std::to_string(dead_pid()) +
                                 ", 'now')");
    struct Form {
        std::vector<std::string> args;
        std::string before_the_wait;  // a finding made before doctor opens the registry
    };
    const Form forms[] = {
        {{"doctor"}, "info    leftover    " + beside(registry(), "-wal").string() + ": a running process holds"},
        {{"doctor", "--json"}, "\"code\": \"wal_in_use\""},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(form.args.back());
        // A machine so slow that doctor gave up waiting before the lock went proves nothing
        // either way: that run is tried again.
        bool proven = false;
        for (int attempt = 0; attempt < 3 && !proven; ++attempt) {
            ShmSetupLock lock(beside(registry(), "-shm"));
            ASSERT_TRUE(lock.held());
            BackgroundRun doctor(QOR_CLI_PATH, form.args, environment());
            ASSERT_TRUE(doctor.started());
            bool seen = false;
            for (const auto deadline = Clock::now() + 60s; !seen && Clock::now() < deadline;
                 std::this_thread::sleep_for(5ms))
                seen = doctor.output_so_far().find(form.before_the_wait) != std::string::npos;
            lock.release();
            const QorRun run = doctor.wait(60s);
            ASSERT_TRUE(seen) << run.out << run.err;
            // The registry was read after the lock went, so after that finding was out: the row
            // that is only in its -wal is reported.
            proven = run.out.find("late-owl") != std::string::npos;
            if (!proven) {
                EXPECT_NE(run.out.find("locking protocol"), std::string::npos) << run.out;
            }
            EXPECT_EQ(run.status, 1) << run.out;
        }
        EXPECT_TRUE(proven);
    }
}

// A damage that only the page check finds: the header counts one page more than any table,
// index or free list holds, which no read ever meets.
void add_unused_page(const fs::path& db) {
    std::string bytes = read_file(db);
    ASSERT_GE(bytes.size(), 4096u);
    const auto byte_at = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    const std::uint32_t pages = byte_at(28) << 24 | byte_at(29) << 16 | byte_at(30) << 8 | byte_at(31);
    const std::uint32_t more = pages + 1;
    for (int i = 0; i < 4; ++i) bytes[28 + static_cast<std::size_t>(i)] = static_cast<char>(more >> (24 - 8 * i));
    bytes.append(4096, '\0');
    write_file(db, bytes);
}

struct QuickCase {
    const char* what;
    std::function<void(const CliDoctorRunning&)> plant;
    std::vector<std::string> args;
    int status;
    const char* said;      // a code the report holds
    const char* not_said;  // a code it does not
};

void PrintTo(const QuickCase& c, std::ostream* out) { *out << c.what; }

class CliDoctorQuick : public CliDoctorRunning, public ::testing::WithParamInterface<QuickCase> {};

TEST_P(CliDoctorQuick, SkipsOnlyThePageCheckAndSaysSo) {
    const QuickCase& c = GetParam();
    c.plant(*this);
    const QorRun run = qor(c.args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    const nlohmann::ordered_json report = json_of(run);
    std::vector<std::string> codes;
    for (const auto& finding : report["findings"]) codes.push_back(finding["code"].get<std::string>());
    EXPECT_EQ(std::count(codes.begin(), codes.end(), c.said), 1) << run.out;
    EXPECT_EQ(std::count(codes.begin(), codes.end(), c.not_said), 0) << run.out;
}

std::vector<QuickCase> quick_cases() {
    const auto unused_page = [](const CliDoctorRunning& t) {
        t.add_spool_row(t.perch("page-owl"), "sender", "hello", 1767225600);
        add_unused_page(t.spool("page-owl"));
    };
    return {
        {"a page no table holds, found by the whole check", unused_page, {"doctor", "--json"}, 1, "spool_corrupt",
         "integrity_skipped"},
        {"a page no table holds, not looked for with quick", unused_page, {"doctor", "--json", "--quick"}, 0,
         "integrity_skipped", "spool_corrupt"},
        {"a spool that is no database, still found with quick",
         [](const CliDoctorRunning& t) {
             fs::create_directories(t.perch("junk-owl"));
             write_file(t.spool("junk-owl"), "this is no database, just text\n");
         },
         {"doctor", "--json", "--quick"}, 1, "spool_not_a_database", "spool_corrupt"},
        {"a message waiting without a marker, still found with quick",
         [](const CliDoctorRunning& t) {
             t.add_spool_row(t.perch("quiet-owl"), "sender", "hello", 1767225600);
             fs::remove(t.perch("quiet-owl") / HAS_MESSAGES_MARKER);
         },
         {"doctor", "--json", "--quick"}, 1, "marker_missing", "spool_corrupt"},
    };
}

INSTANTIATE_TEST_SUITE_P(Doctor, CliDoctorQuick, ::testing::ValuesIn(quick_cases()), NamedByWhat());

struct Said {
    const char* severity;
    const char* check;
    const char* path;  // relative to the home
    const char* fragment;
};

struct Holder {
    const char* what;
    // Leaves the stores of "held-owl" as the case has them; what it returns lives while doctor
    // runs.
    std::function<std::shared_ptr<void>(const CliDoctorRunning&)> hold;
    int status;
    std::vector<Said> findings;
    const char* not_said;  // a code the report does not hold
};

void PrintTo(const Holder& c, std::ostream* out) { *out << c.what; }

class CliDoctorHeld : public CliDoctorRunning, public ::testing::WithParamInterface<Holder> {};

TEST_P(CliDoctorHeld, TellsAHeldStoreFromOneLeftBehind) {
    const Holder& c = GetParam();
    const std::shared_ptr<void> holder = c.hold(*this);
    leave_turn_files("held-owl");
    const QorRun run = qor({"doctor", "--json"});
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    const nlohmann::ordered_json report = json_of(run);
    for (const Said& expected : c.findings)
        EXPECT_TRUE(has_finding(report, expected.severity, expected.check, home() / expected.path, expected.fragment))
            << expected.fragment << " in:\n"
            << run.out;
    for (const auto& finding : report["findings"]) {
        EXPECT_NE(finding["code"], c.not_said) << finding;
        // The writers' turn files are neither strays nor anything else worth a word.
        EXPECT_EQ(finding.dump().find("-turn"), std::string::npos) << finding;
        // A store in use needs nothing done: no --fix touches its files.
        if (finding["code"] == "wal_in_use") {
            EXPECT_TRUE(finding["fix"].is_null()) << finding;
        }
    }
}

std::vector<Holder> holders() {
    return {
        {"a running agent, which keeps its spool and the registry open",
         [](const CliDoctorRunning& t) -> std::shared_ptr<void> {
             EXPECT_EQ(t.qor({"send", "held-owl", "spooled before it ran"}).status, 0);
             auto agent = std::make_shared<BackgroundRun>(
                 QOR_CLI_PATH, std::vector<std::string>{"listen", "held-owl", "--timeout", "60"}, t.environment());
             EXPECT_TRUE(t.listening("held-owl", *agent, "spooled before it ran"));
             return agent;
         },
         0,
         {{"info", "leftover", "owlery/held-owl/spool.db-wal", "a running process holds spool.db open"},
          {"info", "leftover", "owlery/.registry-wal", "a running process holds .registry open"}},
         "wal_left"},
        {"another process's connection, its row only in the -wal",
         [](const CliDoctorRunning& t) -> std::shared_ptr<void> {
             t.add_spool_row(t.perch("held-owl"), "sender", "hello", 1767225600);
             auto live = std::make_shared<SqliteProbe>(t.spool("held-owl"));
             live->exec("PRAGMA wal_autocheckpoint=0");
             live->exec("INSERT INTO messages (from_id, body, created_at) VALUES ('sender', 'only in the wal', 1)");
             return live;
         },
         0,
         {{"info", "leftover", "owlery/held-owl/spool.db-wal", "-wal of "}},
         "wal_left"},
        {"the same files of a process that ended",
         [](const CliDoctorRunning& t) -> std::shared_ptr<void> {
             t.add_spool_row(t.perch("held-owl"), "sender", "hello", 1767225600);
             t.leave_in_wal(t.spool("held-owl"),
                            "INSERT INTO messages (from_id, body, created_at) VALUES ('sender', 'only in the wal', 1)");
             return nullptr;
         },
         1,
         {{"warning", "leftover", "owlery/held-owl/spool.db-wal", "left by a process that ended without closing"}},
         "wal_in_use"},
    };
}

INSTANTIATE_TEST_SUITE_P(Doctor, CliDoctorHeld, ::testing::ValuesIn(holders()), NamedByWhat());

}  // namespace
}  // namespace qor::test
