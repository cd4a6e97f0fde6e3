// The settings file under faults: a saving process killed at random moments, and several
// processes saving at once. The file must always hold a whole record (the old or the new one),
// keep the members of other features, and never keep a temporary file past the next save.
//
// POSIX only: the writers are forked children and are stopped with SIGKILL.
#ifndef _WIN32

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <qor/fatal_error.h>
#include <qor/owlery.h>

#include "platform/native.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace qor {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::steady_clock;

// Exit codes of the forked savers.
constexpr int SAVER_ALL_SAVED = 0;
constexpr int SAVER_SOME_SAVE_FAILED = 1;
constexpr int SAVER_FATAL_ERROR = 2;

bool stress_run() {
    const auto value = platform::get_env("QOR_STRESS");
    return value && value->text == "1";
}

// A forked child running body, killed and reaped by the destructor if still running, so no
// child outlives the test on any path.
class ForkedChild {
public:
    template <class Body>
    static ForkedChild start(Body body) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The child never returns into the test runner.
            int code = SAVER_FATAL_ERROR;
            try {
                code = body();
            } catch (...) {
            }
            ::_exit(code);
        }
        return ForkedChild(pid);
    }

    ForkedChild(ForkedChild&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    ForkedChild& operator=(ForkedChild&& other) noexcept {
        if (this != &other) {
            kill_and_reap();
            pid_ = std::exchange(other.pid_, -1);
        }
        return *this;
    }
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;
    ~ForkedChild() { kill_and_reap(); }

    bool started() const noexcept { return pid_ > 0; }

    // Kills the child with SIGKILL and reaps it; the wait status, or -1 when there was none.
    int kill_and_reap() noexcept {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGKILL);
        return reap(0);
    }

    // The wait status once the child has ended, nothing while it runs.
    std::optional<int> try_reap() noexcept {
        if (pid_ <= 0) return -1;
        const int status = reap(WNOHANG);
        if (pid_ > 0) return std::nullopt;
        return status;
    }

private:
    explicit ForkedChild(pid_t pid) noexcept : pid_(pid) {}

    int reap(int options) noexcept {
        int status = 0;
        const pid_t result = platform::retry_on_eintr([&] { return ::waitpid(pid_, &status, options); });
        if (result == 0) return -1;  // still running (WNOHANG)
        pid_ = -1;
        return result < 0 ? -1 : status;
    }

    pid_t pid_ = -1;
};

std::set<std::string> home_entries_besides_owlery(const std::filesystem::path& home) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(home)) names.insert(entry.path().filename().string());
    names.erase("owlery");
    return names;
}

const std::set<std::string> ONLY_SETTINGS{"settings.json"};

// Members that belong to other features, around the sync member.
constexpr std::string_view OTHER_FEATURES_FILE = R"({"a": 1, "sync": null, "z": [true, "x"]})";

void expect_other_members_kept(const Json& file) {
    ASSERT_TRUE(file.is_object());
    std::vector<std::string> keys;
    for (const auto& item : file.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "sync", "z"}));
    EXPECT_EQ(file.value("a", Json()), Json(1));
    EXPECT_EQ(file.value("z", Json()), Json::parse(R"([true, "x"])"));
}

SyncSettings small_record() {
    SyncSettings settings;
    settings.state = SyncState::Declined;
    settings.remote_url = "git@github.com:someone/vantil-context.git";
    settings.consecutive_failures = 1;
    return settings;
}

// Large enough that writing it takes more than one moment, with texts that need escaping.
SyncSettings large_record() {
    SyncSettings settings;
    settings.state = SyncState::RemindLater;
    settings.remote_url = std::string(64 * 1024, 'u');
    settings.remind_after_ts = "2026-02-01T00:00:00Z";
    settings.last_failure_reason = "quote \" backslash \\ newline \n tab \t control \x01 e\xC3\xA9";
    settings.recovered_aborts = 4294967295u;
    return settings;
}

// A settings file with other features' members, saved with a small record, a large one and
// the small one again; a saver of both in turn is then killed at random moments, round after
// round.
class SettingsFaultsSlow : public ::testing::Test {
protected:
    void SetUp() override {
        test::write_file(settings_path_, OTHER_FEATURES_FILE);
        ASSERT_TRUE(save_sync_settings(record_a_));
        text_a_ = test::read_file(settings_path_);
        const auto save_started = steady_clock::now();
        ASSERT_TRUE(save_sync_settings(record_b_));
        save_time_ = std::chrono::duration_cast<std::chrono::microseconds>(steady_clock::now() - save_started);
        text_b_ = test::read_file(settings_path_);
        ASSERT_TRUE(save_sync_settings(record_a_));
        ASSERT_EQ(test::read_file(settings_path_), text_a_);
        expect_other_members_kept(Json::parse(text_a_));
        expect_other_members_kept(Json::parse(text_b_));
    }

    // One round: a child saves record_b_ and record_a_ in turn from the moment it runs, and is
    // killed delay later. The file must hold one whole record, and the next save clears
    // whatever the killed one left.
    void kill_a_saver_after(std::chrono::microseconds delay) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        ForkedChild saver = ForkedChild::start([&] {
            ::close(ready[0]);
            const char running = 1;
            if (::write(ready[1], &running, 1) != 1) return SAVER_FATAL_ERROR;
            ::close(ready[1]);
            for (std::uint64_t i = 0;; ++i) {
                ignore_result(save_sync_settings(i % 2 == 0 ? record_b_ : record_a_),
                              "the child is only there to be killed; the parent judges the file");
            }
            return SAVER_ALL_SAVED;
        });
        ::close(ready[1]);
        char running = 0;
        pollfd wait_ready{ready[0], POLLIN, 0};
        const bool child_running = ::poll(&wait_ready, 1, 10000) == 1 && ::read(ready[0], &running, 1) == 1;
        ::close(ready[0]);
        ASSERT_TRUE(saver.started()) << "fork failed";
        ASSERT_TRUE(child_running) << "the saver did not start within 10 s";
        std::this_thread::sleep_for(delay);
        const int status = saver.kill_and_reap();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the saver ended by itself, status " << status;

        const std::string text = test::read_file(settings_path_);
        if (text == text_a_) {
            ++found_old_;
        } else if (text == text_b_) {
            ++found_new_;
        } else {
            FAIL() << "settings.json is neither record after the kill (" << text.size()
                   << " bytes): " << text.substr(0, 200);
        }
        const SyncSettings loaded = load_sync_settings();
        EXPECT_TRUE(loaded == record_a_ || loaded == record_b_);
        if (home_entries_besides_owlery(home_.path()) != ONLY_SETTINGS) ++temp_left_by_kill_;

        // The next save clears whatever the killed one left.
        ASSERT_TRUE(save_sync_settings(record_a_));
        ASSERT_EQ(home_entries_besides_owlery(home_.path()), ONLY_SETTINGS)
            << "a temporary file outlived the next save";
        ASSERT_EQ(test::read_file(settings_path_), text_a_);
    }

    test::TempHome home_;
    const std::filesystem::path settings_path_ = home_.path() / "settings.json";
    const SyncSettings record_a_ = small_record();
    const SyncSettings record_b_ = large_record();
    std::string text_a_;
    std::string text_b_;
    std::chrono::microseconds save_time_{0};  // of the large record
    // What the rounds found: the old record, the new one, a temporary file the kill left.
    int found_old_ = 0;
    int found_new_ = 0;
    int temp_left_by_kill_ = 0;
};

TEST_F(SettingsFaultsSlow, SaverKilledAtRandomMomentsLeavesTheOldOrTheNewFile) {
    const int rounds = stress_run() ? 2000 : 200;
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // The kill lands anywhere in the first few saves of the child, including before its first
    // one. The window is counted from the moment the child is running and scales with how long
    // a save takes here, so a slow build or a loaded machine still sees both outcomes.
    const auto window = std::max<std::int64_t>(6000, 4 * save_time_.count());
    std::uniform_int_distribution<std::int64_t> delay_us(0, window);

    const auto started = steady_clock::now();
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_NO_FATAL_FAILURE(kill_a_saver_after(std::chrono::microseconds(delay_us(random))));
    }
    const auto seconds = std::chrono::duration<double>(steady_clock::now() - started).count();
    std::cout << "[ kills    ] " << rounds << " kills in " << seconds << " s: old record " << found_old_
              << ", new record " << found_new_ << ", temporary file left by the kill " << temp_left_by_kill_ << "\n";
    // The kills must have landed both before and after completed saves for the run to prove
    // anything; with thousands of microseconds of spread this holds by a wide margin.
    EXPECT_GT(found_old_, 0);
    EXPECT_GT(found_new_, 0);
}

constexpr int WRITERS = 8;

// The writers' records, each of a size of its own.
std::vector<SyncSettings> writer_records() {
    std::vector<SyncSettings> records;
    for (int writer = 0; writer < WRITERS; ++writer) {
        SyncSettings settings;
        settings.state = static_cast<SyncState>(writer % 5);
        settings.remote_url = "writer-" + std::to_string(writer) +
                              std::string(static_cast<std::size_t>(writer) * 1000, 'x');
        settings.consecutive_failures = static_cast<std::uint32_t>(writer);
        records.push_back(settings);
    }
    return records;
}

// Forks a writer per record that saves it saves times, its recovered_aborts counting them.
void start_writers(const std::vector<SyncSettings>& records, int saves, std::vector<ForkedChild>& writers) {
    for (std::size_t writer = 0; writer < records.size(); ++writer) {
        writers.push_back(ForkedChild::start([&, writer] {
            SyncSettings settings = records[writer];
            bool all_saved = true;
            for (int n = 0; n < saves; ++n) {
                settings.recovered_aborts = static_cast<std::uint32_t>(n);
                if (!save_sync_settings(settings)) all_saved = false;
            }
            return all_saved ? SAVER_ALL_SAVED : SAVER_SOME_SAVE_FAILED;
        }));
        ASSERT_TRUE(writers.back().started()) << "fork failed";
    }
}

// Reads the file over and over while the writers run, within 60 s; every read must parse and
// keep the other features' members. Fills in each writer's wait status and counts the reads.
void read_until_the_writers_end(std::vector<ForkedChild>& writers, const std::filesystem::path& settings_path,
                                std::vector<std::optional<int>>& statuses, int& reads) {
    const auto deadline = steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        bool running = false;
        for (std::size_t writer = 0; writer < writers.size(); ++writer) {
            auto& status = statuses[writer];
            if (!status) status = writers[writer].try_reap();
            if (!status) running = true;
        }
        if (!running) break;
        ASSERT_LT(steady_clock::now(), deadline) << "the writers did not finish in time";

        const std::string text = test::read_file(settings_path);
        const Json file = Json::parse(text, nullptr, /*allow_exceptions=*/false);
        ASSERT_FALSE(file.is_discarded()) << "read " << reads << " does not parse: " << text.substr(0, 200);
        expect_other_members_kept(file);
        // Before the first save completes the file still holds the original null.
        const Json& sync = file["sync"];
        ASSERT_TRUE(sync.is_null() || (sync.is_object() && sync["remote_url"].is_string() &&
                                       sync["remote_url"].get<std::string>().starts_with("writer-")))
            << text.substr(0, 200);
        ++reads;
    }
}

TEST(SettingsFaults, EightConcurrentSaversNeverLeaveAnUnparsableFile) {
    test::TempHome home;
    const auto settings_path = home.path() / "settings.json";
    test::write_file(settings_path, OTHER_FEATURES_FILE);

    const int saves_per_writer = stress_run() ? 2000 : 200;
    const std::vector<SyncSettings> records = writer_records();
    std::vector<ForkedChild> writers;
    ASSERT_NO_FATAL_FAILURE(start_writers(records, saves_per_writer, writers));

    int reads = 0;
    std::vector<std::optional<int>> statuses(WRITERS);
    ASSERT_NO_FATAL_FAILURE(read_until_the_writers_end(writers, settings_path, statuses, reads));

    int writers_with_failed_saves = 0;
    for (const auto& status : statuses) {
        ASSERT_TRUE(status && WIFEXITED(*status)) << "a writer was killed by a signal";
        ASSERT_NE(WEXITSTATUS(*status), SAVER_FATAL_ERROR) << "a writer raised a fatal error";
        if (WEXITSTATUS(*status) == SAVER_SOME_SAVE_FAILED) ++writers_with_failed_saves;
    }
    std::cout << "[ writers  ] " << WRITERS << " writers x " << saves_per_writer << " saves, " << reads
              << " reads while they ran, all parsed; writers that saw a failed save: " << writers_with_failed_saves
              << "\n";
    EXPECT_GT(reads, 0);

    // The last save to finish wins whole; the record is one of the writers' own.
    const SyncSettings last = load_sync_settings();
    bool from_a_writer = false;
    for (const auto& record : records) {
        SyncSettings expected = record;
        expected.recovered_aborts = last.recovered_aborts;
        from_a_writer = from_a_writer || last == expected;
    }
    EXPECT_TRUE(from_a_writer);
    expect_other_members_kept(Json::parse(test::read_file(settings_path)));
    ASSERT_TRUE(save_sync_settings(last));
    EXPECT_EQ(home_entries_besides_owlery(home.path()), ONLY_SETTINGS);
}

// Exit codes of a child that makes one save and judges its outcome.
constexpr int SAVE_FAILED_AS_EXPECTED = 0;
constexpr int SAVE_SUCCEEDED = 1;
constexpr int SAVE_FAILED_OTHERWISE = 2;
constexpr int CHILD_SETUP_FAILED = 3;
constexpr int LOAD_NOT_DEFAULT = 4;

// The exit code of a child that ran body, or -1 when it did not end by itself within 30 s.
int exit_code_of(ForkedChild child) {
    const auto deadline = steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        if (const std::optional<int> status = child.try_reap()) return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
        if (steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int judge_save(std::errc expected) {
    const auto saved = save_sync_settings(SyncSettings{});
    if (saved) return SAVE_SUCCEEDED;
    return saved.error() == expected ? SAVE_FAILED_AS_EXPECTED : SAVE_FAILED_OTHERWISE;
}

// A file that exists but cannot be opened for reading is not replaced by a save that never
// saw it: the save fails with the open's error and leaves it as it was. Root reads any file,
// so as root the save runs in a child that has become another user.
TEST(SettingsFaults, AFileThatCannotBeReadIsNotReplaced) {
    test::TempHome home;
    const auto settings_path = home.path() / "settings.json";
    const std::string before = R"({"theme": "dark", "sync": {"state": "declined"}})";
    test::write_file(settings_path, before);
    ASSERT_EQ(::chmod(settings_path.c_str(), 0), 0);

    const bool as_root = ::geteuid() == 0;
    constexpr uid_t NOBODY = 65534;
    if (as_root) {
        ASSERT_EQ(::chown(home.path().c_str(), NOBODY, NOBODY), 0);
    }
    const int code = exit_code_of(ForkedChild::start([&] {
        if (as_root && (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0))
            return CHILD_SETUP_FAILED;
        if (!(load_sync_settings() == SyncSettings{})) return LOAD_NOT_DEFAULT;
        return judge_save(std::errc::permission_denied);
    }));
    EXPECT_EQ(code, SAVE_FAILED_AS_EXPECTED) << "the save did not fail with permission_denied";

    ASSERT_EQ(::chmod(settings_path.c_str(), 0600), 0);
    EXPECT_EQ(test::read_file(settings_path), before);
    EXPECT_EQ(home_entries_besides_owlery(home.path()), ONLY_SETTINGS) << "no copy, no temporary file";
}

// A saver that may not give a file away (anyone but root) still saves a file of another user
// that it may read and whose directory it may write: the file becomes the saver's, as any
// file it writes would, rather than the save failing.
TEST(SettingsFaults, ASaverThatMayNotGiveTheFileAwayStillSaves) {
    if (::geteuid() != 0) GTEST_SKIP() << "making another user's file needs root";
    test::TempHome home;
    const auto settings_path = home.path() / "settings.json";
    test::write_file(settings_path, R"({"theme": "dark"})");
    ASSERT_EQ(::chmod(settings_path.c_str(), 0644), 0);
    constexpr uid_t NOBODY = 65534;
    ASSERT_EQ(::chown(home.path().c_str(), NOBODY, NOBODY), 0);

    const int code = exit_code_of(ForkedChild::start([&] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) return CHILD_SETUP_FAILED;
        return save_sync_settings(SyncSettings{}) ? SAVE_SUCCEEDED : SAVE_FAILED_OTHERWISE;
    }));
    EXPECT_EQ(code, SAVE_SUCCEEDED);
    struct stat info {};
    ASSERT_EQ(::stat(settings_path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, NOBODY);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_NE(test::read_file(settings_path).find("\"theme\": \"dark\""), std::string::npos);
    EXPECT_EQ(home_entries_besides_owlery(home.path()), ONLY_SETTINGS);
}

// When the copy of a file the save cannot read cannot be written whole (here: the file size
// limit stops it half-way), the save stops: the old file stays, and so does nothing else.
TEST(SettingsFaults, ACopyThatCannotBeKeptStopsTheSave) {
    test::TempHome home;
    const auto settings_path = home.path() / "settings.json";
    const std::string before = R"({"theme": "dark", "notes": ")" + std::string(8192, 'x');  // cut short
    test::write_file(settings_path, before);

    const int code = exit_code_of(ForkedChild::start([&] {
        // Past the limit a write fails with EFBIG instead of raising SIGXFSZ.
        const struct rlimit limit { 4096, 4096 };
        if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) return CHILD_SETUP_FAILED;
        return judge_save(std::errc::file_too_large);
    }));
    EXPECT_EQ(code, SAVE_FAILED_AS_EXPECTED) << "the save did not fail with file_too_large";
    EXPECT_EQ(test::read_file(settings_path), before);
    EXPECT_EQ(home_entries_besides_owlery(home.path()), ONLY_SETTINGS) << "the half-written copy is gone";
}

}  // namespace
}  // namespace qor

#endif  // _WIN32
