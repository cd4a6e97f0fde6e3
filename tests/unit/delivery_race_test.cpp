// The router's pruning of a stale registry row against the agent starting again at that very
// moment, in another process. The router reads the row's pid, finds the process gone and
// deletes the row; a registration that lands between that read and the delete is the new
// process's row, and it must survive.
//
// The agent is the helper program (support/test_helper.cpp, "reregister"), started once for
// the whole proof and told by files in a directory when each round begins and ends, as in
// spool_agent_race_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <qor/delivery.h>

#include "common/registry_internal.h"
#include "platform/platform.h"
#include "support/loopback_peer.h"
#include "support/test_support.h"
#include "unit/sqlite_probe.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct RaceSize {
    int rounds = 1000;
};

RaceSize race_size() {
    // Every round costs Wine several times what it costs elsewhere, and all the unit tests
    // share one time limit there.
    if (test::running_under_wine()) return {250};
    return {};
}

std::string round_file(std::string_view name, int round) { return std::string(name) + "-" + std::to_string(round); }

// The agent's process, which tells its exit code once it has ended (the first look that sees
// the end reaps it).
class Agent {
public:
    explicit Agent(platform::ChildProcess process) : process_(std::move(process)) {}

    std::uint32_t pid() const noexcept { return process_.pid(); }

    bool has_ended() {
        if (code_) return true;
        auto ended = process_.try_wait();
        if (!ended) code_ = -1;
        else if (ended.value()) code_ = *ended.value();
        return code_.has_value();
    }

    // Waits for the end, at most until deadline; the exit code (-1 when it cannot be told).
    std::optional<int> wait(std::chrono::steady_clock::time_point deadline) {
        while (!has_ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        return code_;
    }

    std::string state() {
        if (!has_ended()) return "the agent still runs";
        return "the agent ended with " + std::to_string(*code_);
    }

private:
    platform::ChildProcess process_;
    std::optional<int> code_;
};

// Waits until path exists; false when the deadline passes or the agent has ended.
bool wait_for_file(Agent& agent, const fs::path& path, std::chrono::steady_clock::time_point deadline) {
    std::error_code error;
    while (!fs::exists(path, error)) {
        if (agent.has_ended() || std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100us);
    }
    return true;
}

// The registry as the dead agent left it: its row, with an address on which nothing listens
// and the pid of a process that has ended.
class DeadRow {
public:
    DeadRow(const fs::path& owlery, std::string owl_id, std::string address, std::uint32_t pid)
        : probe_(owlery / REGISTRY_FILE_NAME),
          owl_id_(std::move(owl_id)),
          address_(std::move(address)),
          pid_(std::to_string(pid)) {}

    void write() {
        probe_.rows("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, 'then')",
                    {owl_id_, address_, pid_});
    }

    // The pid of the row now, nothing when there is none.
    std::optional<std::string> pid_now() {
        const auto rows = probe_.rows("SELECT pid FROM agents WHERE id = ?1", {owl_id_});
        if (rows.empty()) return std::nullopt;
        return rows[0][0];
    }

private:
    test::SqliteProbe probe_;
    std::string owl_id_;
    std::string address_;
    std::string pid_;
};

// Writes text to path in one step: the agent that finds the file finds all of it.
void publish(const fs::path& path, const std::string& text) {
    const fs::path temporary = path.string() + ".tmp";
    test::write_file(temporary, text);
    fs::rename(temporary, path);
}

// Where the registration landed in the sender's work.
enum class Landed {
    // The sender read the living pid and deleted nothing, or the agent missed its delete.
    BeforeThePidRead,
    // The agent saw the sender's delete come after its registration.
    BetweenTheReadAndTheDelete,
    // The sender removed the dead row before the registration.
    AfterTheDelete,
};

// When the registration starts, in microseconds after the delivery starts (before it, when
// negative: on a loaded machine the agent's process may wake too late otherwise). It is steered
// toward the stretch between the sender's pid read and its delete: an eighth later after a
// round in which it came before the pid read, an eighth earlier after one in which it came
// after the delete, so that it finds that stretch on a fast machine and a slow one alike. Each
// round lands within an eighth of the aim at random, so the two sides keep racing around that
// stretch instead of being placed in it.
class Aim {
public:
    int next_offset() {
        const int spread = eighth();
        return aim_ + std::uniform_int_distribution<int>(-spread, spread)(random_);
    }

    void after(Landed landed) {
        if (landed == Landed::BeforeThePidRead) aim_ = std::min(aim_ + eighth(), MAX_AIM);
        if (landed == Landed::AfterTheDelete) aim_ = std::max(aim_ - eighth(), -MAX_AIM);
    }

    int aim() const noexcept { return aim_; }

private:
    static constexpr int MIN_STEP = 5;
    static constexpr int MAX_AIM = 1'000'000;

    int eighth() const noexcept { return std::max(MIN_STEP, std::abs(aim_) / 8); }

    int aim_ = 100;
    std::minstd_rand random_{20260531};
};

// Waits until moment, yielding rather than sleeping: a sleep may overshoot by far more than the
// offsets this is for.
void spin_until(std::chrono::steady_clock::time_point moment) {
    while (std::chrono::steady_clock::now() < moment) std::this_thread::yield();
}

// In each round the dead agent's row is written again; then a sender delivers to it while the
// agent, in its own process, registers the same id with its own, living pid. The agent's row
// must be there after every round: the router either removed the dead row before the
// registration, or left the registration alone.
//
// The agent holds its registration's write transaction for a millisecond before the commit, as
// a registration whose commit waits for the disk does: a sender that reads the row meanwhile
// still sees the dead agent's, and its delete waits for the commit. A round in which the agent,
// after its commit, sees another writer take the registry's write lock is one in which the
// registration landed between the sender's pid read and its delete: the sender's only write is
// that delete, which it makes only after reading the dead pid, and a read after the commit
// would have given the living one. The rounds are steered toward that stretch (see Aim).
TEST(DeliveryRaceSlow, ARegistrationBetweenThePidReadAndTheDeleteSurvives) {
    const RaceSize size = race_size();
    const test::TempHome home;
    const test::TempDir work;
    const fs::path owlery = home.path() / "owlery";
    const std::string owl_id = "restarting-owl";
    fs::create_directories(owlery);
    ASSERT_STORE_OK(open_registry(owlery));
    // Bound but not listening: connections to its port are refused while it lives.
    const auto closed_port = test::LoopbackSocket::bind(test::LoopbackFamily::V4, false);
    ASSERT_TRUE(closed_port);
    DeadRow dead_row(owlery, owl_id, closed_port->address_text(), test::dead_pid());

    auto spawned = platform::ChildProcess::spawn(test::helper_program().string(),
                                                 {"reregister", owlery.string(), owl_id, closed_port->address_text(),
                                                  std::to_string(size.rounds), work.path().string()},
                                                 platform::StdinMode::NullDevice);
    ASSERT_TRUE(spawned) << "cannot start " << test::helper_program() << ": " << spawned.error().message();
    Agent agent(std::move(spawned).value());
    const std::string agent_pid = std::to_string(agent.pid());

    const auto deadline = std::chrono::steady_clock::now() + 8min;
    Aim aim;
    int landed[3] = {0, 0, 0};
    int not_refused = 0;
    std::vector<int> rounds_without_the_new_row;
    for (int round = 0; round < size.rounds; ++round) {
        dead_row.write();
        const int offset = aim.next_offset();
        publish(work.path() / round_file("go", round), std::to_string(std::max(offset, 0)));
        spin_until(std::chrono::steady_clock::now() + std::chrono::microseconds(std::max(-offset, 0)));
        const Result<DeliveryReport, DeliveryFailure> report = deliver_message_reporting(owl_id, "sender",
                                                                                         "round " +
                                                                                             std::to_string(round));
        test::write_file(work.path() / round_file("done", round), "");
        ASSERT_TRUE(report) << "round " << round << ": " << report.error().describe();
        const fs::path met = work.path() / round_file("met", round);
        ASSERT_TRUE(wait_for_file(agent, met, deadline))
            << "round " << round << ": the agent did not report; " << agent.state();

        if (report.value().reason != DeliveryReason::ConnectRefused) ++not_refused;
        // The agent's sight of the delete first: a router that deleted by id alone would
        // remove the new row, and say so, in such a round.
        const Landed where = test::read_file(met) == "1"  ? Landed::BetweenTheReadAndTheDelete
                             : report.value().row_removed ? Landed::AfterTheDelete
                                                          : Landed::BeforeThePidRead;
        ++landed[static_cast<int>(where)];
        aim.after(where);
        if (dead_row.pid_now() != agent_pid) rounds_without_the_new_row.push_back(round);
    }
    EXPECT_EQ(agent.wait(deadline), 0);

    const int meetings = landed[static_cast<int>(Landed::BetweenTheReadAndTheDelete)];
    EXPECT_TRUE(rounds_without_the_new_row.empty())
        << rounds_without_the_new_row.size() << " of " << size.rounds
        << " rounds ended without the agent's new row, the first in round " << rounds_without_the_new_row.front()
        << "; in " << meetings << " the registration landed between the pid read and the delete";
    EXPECT_EQ(not_refused, 0) << "every connection goes to a port on which nothing listens";
    // A race that never met would prove nothing. On an idle machine nearly every round meets;
    // beside saturated cores two fifths of them were seen to.
    EXPECT_GT(meetings, size.rounds / 20);
    std::cout << "registration between the pid read and the delete: " << meetings << " of " << size.rounds
              << " rounds; before the pid read: " << landed[static_cast<int>(Landed::BeforeThePidRead)]
              << "; after the delete: " << landed[static_cast<int>(Landed::AfterTheDelete)] << "; last aim "
              << aim.aim() << " us\n";
}

}  // namespace
}  // namespace qor
