// The agent's side of the spool against other processes: takers against takers, and takers
// that look at the spool only while its marker is there (as an agent does) against the sending
// side's enqueues. Every row is handed out once, and no row is left waiting without its marker.
//
// The processes are the helper program (support/test_helper.cpp), started once for the whole
// proof and told by files in a directory when to run, as in store_concurrency_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/spool_internal.h"
#include "platform/platform.h"
#include "support/concurrent_writer.h"
#include "support/test_support.h"
#include "unit/sqlite_probe.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Helper processes, ended and reaped when the object goes unless they have ended.
class Helpers {
public:
    void start(const std::vector<std::string>& args) {
        auto child = platform::ChildProcess::spawn(test::helper_program().string(), args,
                                                   platform::StdinMode::NullDevice);
        ASSERT_TRUE(child) << "cannot start " << test::helper_program() << ": " << child.error().message();
        running_.push_back(std::move(child).value());
        codes_.emplace_back();
    }

    // Collects the exit codes of those that have ended (-1 when the query failed); true when
    // all have.
    bool poll() {
        bool all_ended = true;
        for (std::size_t i = 0; i < running_.size(); ++i) {
            if (codes_[i]) continue;
            auto ended = running_[i].try_wait();
            if (!ended) codes_[i] = -1;
            else if (ended.value()) codes_[i] = *ended.value();
            else all_ended = false;
        }
        return all_ended;
    }

    // Waits for every helper to end, at most until deadline; their exit codes.
    std::vector<std::optional<int>> wait_all(std::chrono::steady_clock::time_point deadline) {
        while (!poll() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
        return codes_;
    }

    // The exit codes so far, for a failure's message.
    std::string describe_codes() {
        poll();
        std::string text = "exit codes:";
        // Appended in steps: g++ 12 at -O3 warns falsely (-Wrestrict) about " " + a string.
        for (const auto& code : codes_) {
            text += ' ';
            text += code ? std::to_string(*code) : "running";
        }
        return text;
    }

    // True once a helper has ended with a failure; one that ends well has left its files.
    bool any_failed() {
        poll();
        for (const auto& code : codes_)
            if (code && *code != 0) return true;
        return false;
    }

private:
    std::vector<platform::ChildProcess> running_;
    std::vector<std::optional<int>> codes_;
};

// Waits until every file of names is in dir; false when the deadline passes or a helper fails.
bool wait_for_files(Helpers& helpers, const fs::path& dir, const std::vector<std::string>& names,
                    std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        bool all = true;
        for (const std::string& name : names) all = all && fs::exists(dir / name);
        if (all) return true;
        if (helpers.any_failed() || std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(200us);
    }
}

// The ids a taker left in its file, one per line.
std::vector<std::int64_t> read_ids(const fs::path& file) {
    std::istringstream lines(test::read_file(file));
    std::vector<std::int64_t> ids;
    for (std::int64_t id = 0; lines >> id;) ids.push_back(id);
    return ids;
}

// Every id in the spool, delivered or not, and the rows that wait.
struct SpoolState {
    std::set<std::int64_t> ids;
    std::set<std::int64_t> delivered;
    std::int64_t waiting = 0;
};

SpoolState spool_state(const fs::path& perch) {
    test::SqliteProbe probe(perch / "spool.db");
    SpoolState state;
    for (const auto& row : probe.rows("SELECT id, delivered FROM messages")) {
        const std::int64_t id = std::stoll(row[0].value_or("0"));
        state.ids.insert(id);
        if (row[1].value_or("0") != "0") state.delivered.insert(id);
    }
    state.waiting = static_cast<std::int64_t>(state.ids.size() - state.delivered.size());
    return state;
}

// Each id handed out once at most; how often one was handed out twice.
int count_repeats(const std::vector<std::int64_t>& taken) {
    std::set<std::int64_t> seen;
    int repeats = 0;
    for (const std::int64_t id : taken)
        if (!seen.insert(id).second) ++repeats;
    return repeats;
}

TEST(SpoolAgentRace, TwoTakingProcessesGetEachRowOnce) {
    const test::TempDir dir;
    const fs::path perch = dir.path() / "owlery" / "race-owl";
    constexpr int ROWS = 1000;
    ASSERT_STORE_OK(open_spool(perch));
    {
        // Written in one transaction by a program of its own, for speed.
        test::SqliteProbe writer(perch / "spool.db");
        writer.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(ROWS) +
                    ") INSERT INTO messages (from_id, body, created_at) SELECT 'sender', 'row ' || i, 0 FROM n");
    }
    Helpers takers;
    // Limits that do not divide each other, so the takes overlap in every way.
    for (const char* limit : {"7", "3"})
        ASSERT_NO_FATAL_FAILURE(takers.start({"take", perch.string(), limit, dir.path().string(), limit}));
    test::write_file(dir.path() / test::go_file_name(0), "");
    for (const auto& code : takers.wait_all(std::chrono::steady_clock::now() + 2min)) EXPECT_EQ(code, 0);

    std::vector<std::int64_t> taken = read_ids(dir.path() / "taken-7");
    const std::size_t first = taken.size();
    const std::vector<std::int64_t> second = read_ids(dir.path() / "taken-3");
    taken.insert(taken.end(), second.begin(), second.end());
    EXPECT_EQ(count_repeats(taken), 0);
    EXPECT_EQ(taken.size(), static_cast<std::size_t>(ROWS));
    const SpoolState state = spool_state(perch);
    EXPECT_EQ(state.waiting, 0);
    EXPECT_EQ(std::set<std::int64_t>(taken.begin(), taken.end()), state.ids);
    EXPECT_FALSE(fs::exists(perch / ".has-messages"));
    RecordProperty("taken_by_each", std::to_string(first) + " and " + std::to_string(second.size()));
}

struct MarkerRaceSize {
    int enqueuers = 2;
    int rounds = 200;
    int messages_per_round = 2;  // per enqueuer
};

MarkerRaceSize marker_race_size() {
    const auto full = platform::get_env("QOR_STRESS");
    if (full && full->text == "1") return {8, 1000, 2};
    // Every round costs Wine several times what it costs elsewhere, and all the unit tests
    // share one time limit there.
    if (test::running_under_wine()) return {2, 50, 2};
    return {};
}

std::string round_file(std::string_view name, int round) { return std::string(name) + "-" + std::to_string(round); }

// Enqueuers and a taker that looks at the spool only while the marker is there, as an agent
// does, run in rounds. In each, the enqueuers send their messages; then the striker enqueues
// one more and, the instant the taker has committed the take of it, a last one (an enqueue
// cannot commit while a take holds the write lock, so that is the closest it can come). Once
// the striker is done the taker finishes the take it is in and stops, and with every process at
// rest a row that waits must have its marker: otherwise an agent that waits for the marker
// would never see that row.
TEST(SpoolAgentRaceSlow, NoRowIsLeftWaitingWithoutItsMarker) {
    const MarkerRaceSize size = marker_race_size();
    const test::TempDir dir;
    const fs::path perch = dir.path() / "owlery" / "race-owl";
    const fs::path work = dir.path() / "work";
    fs::create_directories(work);
    // The spool exists before the race, so that the taker has something to look at.
    ASSERT_STORE_OK(open_spool(perch));

    Helpers helpers;
    const std::string messages = std::to_string(size.messages_per_round * size.rounds);
    const std::string rounds = std::to_string(size.rounds);
    for (int writer = 0; writer < size.enqueuers; ++writer)
        ASSERT_NO_FATAL_FAILURE(helpers.start(
            {"write", "enqueue", perch.string(), std::to_string(writer), messages, rounds, work.string()}));
    ASSERT_NO_FATAL_FAILURE(helpers.start({"strike", perch.string(), rounds, work.string()}));
    ASSERT_NO_FATAL_FAILURE(helpers.start({"take-on-marker", perch.string(), "1000", rounds, work.string(), "0"}));

    const auto deadline = std::chrono::steady_clock::now() + 4min;
    int rounds_with_rows_waiting = 0;
    int strikes = 0;
    std::vector<int> rounds_without_marker;
    for (int round = 0; round < size.rounds; ++round) {
        std::vector<std::string> reports;
        for (int writer = 0; writer < size.enqueuers; ++writer)
            reports.push_back(test::report_file_name(writer, round));
        test::write_file(work / test::go_file_name(round), "");
        ASSERT_TRUE(wait_for_files(helpers, work, reports, deadline))
            << "round " << round << ": enqueuers; " << helpers.describe_codes();
        test::write_file(work / round_file("strike", round), "");
        ASSERT_TRUE(wait_for_files(helpers, work, {round_file("struck", round)}, deadline))
            << "round " << round << ": striker; " << helpers.describe_codes();
        test::write_file(work / round_file("stop", round), "");
        ASSERT_TRUE(wait_for_files(helpers, work, {round_file("taken-0", round)}, deadline))
            << "round " << round << ": taker; " << helpers.describe_codes();

        if (test::read_file(work / round_file("struck", round)) == "1") ++strikes;
        const SpoolState state = spool_state(perch);
        if (state.waiting == 0) continue;
        ++rounds_with_rows_waiting;
        if (!fs::exists(perch / ".has-messages")) rounds_without_marker.push_back(round);
    }
    for (const auto& code : helpers.wait_all(deadline)) EXPECT_EQ(code, 0);

    EXPECT_TRUE(rounds_without_marker.empty())
        << rounds_without_marker.size() << " of " << size.rounds << " rounds ended with rows waiting and no marker, "
        << "the first in round " << rounds_without_marker.front();
    // Every message is in the spool once, and every row that was handed out was handed out once
    // and is marked delivered.
    std::vector<std::int64_t> taken;
    for (int round = 0; round < size.rounds; ++round) {
        const auto ids = read_ids(work / round_file("taken-0", round));
        taken.insert(taken.end(), ids.begin(), ids.end());
    }
    EXPECT_EQ(count_repeats(taken), 0);
    const SpoolState state = spool_state(perch);
    EXPECT_EQ(state.ids.size(), static_cast<std::size_t>((size.enqueuers * size.messages_per_round + 2) * size.rounds));
    EXPECT_EQ(std::set<std::int64_t>(taken.begin(), taken.end()), state.delivered);
    // A striker that never met the taker would prove nothing. On an idle machine it meets it
    // in every round; beside saturated cores it was seen to in a fifth of them.
    EXPECT_GT(strikes, size.rounds / 10);
    std::cout << "strikes: " << strikes << " of " << size.rounds
              << " rounds; rounds ending with rows waiting: " << rounds_with_rows_waiting
              << "; rows taken: " << taken.size() << "\n";
}

}  // namespace
}  // namespace qor
