// The chaos proof, small: senders send numbered messages to one agent, half of them as
// library threads and half as `qor send` processes, while the agent is killed with SIGKILL at
// random moments and started again. The agent is either the example agent (an Inbox program
// that acks each message once it has printed it), or `qor listen --json --manual-ack` piped
// into a reader that writes each line and then acks it, where either end of the pipe is the
// one killed: a listener whose reader died must end by itself, unregistering. Afterwards every
// message a sender was told went Live or Spooled has reached the agent's hand at least once
// (for the pipe: the reader's written output), each sender's messages came in the order they
// were sent the first time each was handed over, and the duplicates are counted by cause.
// Full size under QOR_STRESS=1.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <qor/delivery.h>
#include <qor/registry.h>

#include "cli/background_run.h"
#include "cli/cli_fixture.h"
#include "platform/platform.h"
#include "support/scoped_env.h"

namespace qor::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* OWL = "chaos-owl";

// The body of sender s's message n: "s<s>-<n>", appended in steps: g++ 12 at -O3 warns falsely
// (-Wrestrict) about a literal + a string.
std::string body_of(int s, int n) {
    std::string body = "s";
    body += std::to_string(s);
    body += '-';
    body += std::to_string(n);
    return body;
}

std::string sender_of(int s) {
    std::string sender = "sender-";
    sender += std::to_string(s);
    return sender;
}

struct ChaosSize {
    int senders = 4;   // the even ones library threads, the odd ones qor send processes
    int messages = 50;  // per sender
    int kills = 8;      // at least; more while senders still send
    // Between two messages of a sender, so that the sending spans the kills.
    std::chrono::milliseconds pause{30};
};

ChaosSize chaos_size() {
    const auto full = platform::get_env("QOR_STRESS");
    if (full && full->text == "1") return {16, 6250, 1000, 40ms};
    return {};
}

// What a sender was told of one message.
struct Told {
    bool delivered = false;  // Live or Spooled
    bool possible_duplicate = false;
};

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The counts the proof judges and reports.
struct Outcome {
    int lost = 0;        // told Live or Spooled, never handed over
    int inversions = 0;  // a sender's message first handed over after a later one of its own
    int twice_after_receipt = 0;  // handed over twice, the sender told it may be (no receipt)
    int twice_before_ack = 0;     // handed over twice, after a kill between the handing and the ack
    int not_told = 0;             // sends that failed altogether
    int possible_duplicates = 0;  // senders told so
    std::vector<std::string> lost_bodies;  // the first few lost, to look for
};

class CliChaosSlow : public CliTest {
protected:
    CliChaosSlow() : size_(chaos_size()), told_(static_cast<std::size_t>(size_.senders)) {}

    // Starts the senders; each sends its messages with a pause between two, then ends.
    void start_senders() {
        for (int s = 0; s < size_.senders; ++s) {
            senders_.emplace_back([this, s] {
                for (int n = 0; n < size_.messages; ++n) {
                    told_[static_cast<std::size_t>(s)].push_back(s % 2 == 0 ? send_by_library(s, n) : send_by_qor(s, n));
                    std::this_thread::sleep_for(size_.pause);
                }
                --running_;
            });
        }
    }

    Told send_by_library(int s, int n) const {
        const auto sent = deliver_message_reporting(OWL, sender_of(s), body_of(s, n));
        if (!sent) return {};
        return {true, sent.value().possible_duplicate};
    }

    Told send_by_qor(int s, int n) const {
        const QorRun run = run_qor({"send", "--json", OWL, "--from", sender_of(s), body_of(s, n)}, environment());
        if (run.status != 0) return {};
        const nlohmann::json report = nlohmann::json::parse(run.out, nullptr, false);
        if (report.is_discarded() || !report.contains("route")) return {};
        return {true, report.value("possible_duplicate", false)};
    }

    // Kills the agent at random moments, at least size_.kills times and until the senders are
    // done (bounded: four times as many), then runs it once more until every message is in
    // hand, and stops it cleanly. kill_once starts the agent, lets it run for the time given,
    // kills it and waits for its end; drain starts it, waits while done() says to, and stops it.
    void run_chaos(const std::function<void(std::chrono::milliseconds)>& kill_once,
                   const std::function<void(const std::function<bool()>&)>& drain,
                   const std::function<std::vector<std::string>()>& handed_over) {
        std::mt19937 random(12345);
        for (kills_ = 0; kills_ < 4 * size_.kills && (kills_ < size_.kills || running_ > 0); ++kills_)
            kill_once(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 250)(random)));
        for (std::thread& sender : senders_) sender.join();
        // The backlog of a long run can take the last agent minutes, so the drain ends when every
        // message is in hand, or when none came for 20 s (the rest will not come), or at 15 minutes.
        std::size_t in_hand = 0;
        auto last_progress = Clock::now();
        const auto drain_ends = Clock::now() + 15min;
        const auto done = [&] {
            const std::vector<std::string> bodies = handed_over();
            const std::size_t now_in_hand = std::set<std::string>(bodies.begin(), bodies.end()).size();
            if (now_in_hand > in_hand) {
                in_hand = now_in_hand;
                last_progress = Clock::now();
            }
            return in_hand >= static_cast<std::size_t>(size_.senders * size_.messages) ||
                   Clock::now() - last_progress > 20s || Clock::now() > drain_ends;
        };
        drain(done);
    }

    // Judges the bodies in the order they were handed over.
    Outcome judge(const std::vector<std::string>& bodies) const {
        Outcome outcome;
        std::map<std::string, int> times;
        std::map<int, int> last_first_delivery;  // per sender, the highest n first delivered so far
        for (const std::string& body : bodies) {
            if (times[body]++ > 0) continue;
            const int s = std::stoi(body.substr(1, body.find('-') - 1));
            const int n = std::stoi(body.substr(body.find('-') + 1));
            if (last_first_delivery.count(s) && n < last_first_delivery[s]) ++outcome.inversions;
            last_first_delivery[s] = std::max(last_first_delivery[s], n);
        }
        for (int s = 0; s < size_.senders; ++s) {
            for (int n = 0; n < size_.messages; ++n) {
                const Told& told = told_[static_cast<std::size_t>(s)][static_cast<std::size_t>(n)];
                const int count = times[body_of(s, n)];
                if (!told.delivered) ++outcome.not_told;
                if (told.possible_duplicate) ++outcome.possible_duplicates;
                if (told.delivered && count == 0) {
                    ++outcome.lost;
                    if (outcome.lost_bodies.size() < 10) outcome.lost_bodies.push_back(body_of(s, n));
                }
                if (count > 1) ++(told.possible_duplicate ? outcome.twice_after_receipt : outcome.twice_before_ack);
            }
        }
        return outcome;
    }

    // Where the first lost messages are: still waiting in the spool (the drain gave up on them),
    // in it as delivered, or nowhere.
    std::string lost_described(const Outcome& outcome) const {
        std::map<std::string, std::string> where;
        for (const std::string& body : outcome.lost_bodies) where[body] = "not in the spool";
        const QorRun rows = run_qor({"spool", "list", "--json", OWL}, environment());
        const nlohmann::json waiting = nlohmann::json::parse(rows.out, nullptr, false);
        if (waiting.is_array())
            for (const nlohmann::json& row : waiting)
                if (row.contains("body") && row["body"].is_string() && where.count(row["body"].get<std::string>()))
                    where[row["body"].get<std::string>()] = "still waiting in the spool";
        std::string text = "lost:";
        for (const auto& [body, place] : where) {
            text += ' ';
            text += body;
            text += " (";
            text += place;
            text += ')';
        }
        return text;
    }

    void report(const std::string& road, const Outcome& outcome) const {
        std::cout << "chaos (" << road << "): " << size_.senders * size_.messages << " messages from "
                  << (size_.senders + 1) / 2 << " library and " << size_.senders / 2 << " qor send senders, "
                  << kills_ << " kills; lost " << outcome.lost << ", order inversions " << outcome.inversions
                  << ", sends failed " << outcome.not_told << "; handed out twice: " << outcome.twice_before_ack
                  << " after a kill between the handing and the ack, " << outcome.twice_after_receipt
                  << " whose receipt did not come (" << outcome.possible_duplicates
                  << " sends were told they may be duplicates)\n";
        EXPECT_EQ(outcome.lost, 0) << lost_described(outcome);
        EXPECT_EQ(outcome.inversions, 0);
        EXPECT_EQ(outcome.not_told, 0);
    }

    // Waits (bounded) until the registry holds a row of OWL from a running process other than
    // not_this; its pid, or 0.
    std::uint32_t registered_pid(std::uint32_t not_this) const {
        for (const auto deadline = Clock::now() + 20s; Clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
            const std::optional<std::uint32_t> pid = lookup_pid(OWL, owlery());
            if (pid && *pid != not_this && is_process_alive(*pid)) return *pid;
        }
        return 0;
    }

    const ChaosSize size_;
    std::vector<std::vector<Told>> told_;
    std::vector<std::thread> senders_;
    std::atomic<int> running_{size_.senders};
    int kills_ = 0;
};

#ifdef QOR_EXAMPLE_AGENT_PATH
// Every line of the example agent whole: "ROUTE from SENDER: BODY"; a line cut by a kill has
// no line feed and is not counted.
std::vector<std::string> agent_bodies(const std::string& printed) {
    std::vector<std::string> bodies;
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) {
        if (lines.eof()) break;
        bodies.push_back(line.substr(line.rfind(' ') + 1));
    }
    return bodies;
}

TEST_F(CliChaosSlow, NothingToldLiveOrSpooledIsLostAndEachSendersOrderHolds) {
    const ScopedEnv home_env("QOR_HOME", home().string());
    std::string printed;  // by the runs that ended
    const BackgroundRun* running = nullptr;
    const auto start_agent = [&] {
        auto agent = std::make_unique<BackgroundRun>(QOR_EXAMPLE_AGENT_PATH, std::vector<std::string>{OWL},
                                                     environment());
        // Bounded: until its row is there, or it has failed.
        for (const auto deadline = Clock::now() + 20s; Clock::now() < deadline; std::this_thread::sleep_for(5ms))
            if (lookup_pid(OWL, owlery()) == agent->pid()) break;
        return agent;
    };
    start_senders();
    run_chaos(
        [&](std::chrono::milliseconds run_for) {
            auto agent = start_agent();
            std::this_thread::sleep_for(run_for);
            agent->signal(SIGKILL);
            printed += agent->wait(20s).out;
        },
        [&](const std::function<bool()>& done) {
            auto last = start_agent();
            running = last.get();
            while (!done()) std::this_thread::sleep_for(50ms);
            last->signal(SIGTERM);
            const QorRun ended = last->wait(20s);
            running = nullptr;
            EXPECT_EQ(ended.status, 0) << ended.err;
            printed += ended.out;
        },
        [&] { return agent_bodies(printed + (running ? running->output_so_far() : std::string())); });
    report("an Inbox program", judge(agent_bodies(printed)));
}
#endif

#ifdef QOR_CHAOS_READER_PATH
// The bodies of the reader's whole lines, in the order it wrote them; a line cut by a kill is
// not JSON and is not counted.
std::vector<std::string> reader_bodies(const std::filesystem::path& out) {
    std::vector<std::string> bodies;
    std::istringstream lines(read_text(out));
    for (std::string line; std::getline(lines, line);) {
        const nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
        if (message.is_discarded() || !message.contains("body") || !message["body"].is_string()) continue;
        bodies.push_back(message["body"].get<std::string>());
    }
    return bodies;
}

TEST_F(CliChaosSlow, ThroughQorListenPipedIntoAReaderKilledAtRandomNothingIsLost) {
    const ScopedEnv home_env("QOR_HOME", home().string());
    const std::filesystem::path out = root() / "reader-out";
    const std::filesystem::path pid_file = root() / "reader-pid";
    std::uint32_t last_listener = 0;
    int listeners_killed = 0;
    int readers_killed = 0;
    Clock::duration slowest_end{};  // from a reader's kill to its listener's end
    // The pipe as a user's shell makes it; the shell ends when both ends have.
    const auto start_pipe = [&] {
        std::filesystem::remove(pid_file);
        const std::string script = "exec 2>>'" + (root() / "pipe-err").string() + "'; '" + QOR_CLI_PATH +
                                   "' listen --json --manual-ack " + OWL + " | '" + QOR_CHAOS_READER_PATH + "' " +
                                   OWL + " '" + out.string() + "' '" + pid_file.string() + "'";
        auto pipe = std::make_unique<BackgroundRun>("/bin/sh", std::vector<std::string>{"-c", script}, environment());
        last_listener = registered_pid(last_listener);
        for (const auto deadline = Clock::now() + 20s; !std::filesystem::exists(pid_file) && Clock::now() < deadline;)
            std::this_thread::sleep_for(5ms);
        EXPECT_NE(last_listener, 0u) << read_text(root() / "pipe-err");
        return pipe;
    };
    const auto reader_pid = [&] { return static_cast<pid_t>(std::stol("0" + read_text(pid_file))); };
    std::mt19937 which(777);
    start_senders();
    run_chaos(
        [&](std::chrono::milliseconds run_for) {
            auto pipe = start_pipe();
            std::this_thread::sleep_for(run_for);
            // Either end: a listener whose reader died must see it and end by itself.
            const bool reader = !std::bernoulli_distribution(0.5)(which) || last_listener == 0;
            if (reader) {
                // Never pid 0, which would be this test's own process group.
                const pid_t pid = reader_pid();
                if (pid > 0) ::kill(pid, SIGKILL);
                else ADD_FAILURE() << "the reader left no pid";
                ++readers_killed;
            } else {
                ::kill(static_cast<pid_t>(last_listener), SIGKILL);
                ++listeners_killed;
            }
            const auto killed = Clock::now();
            pipe->wait(20s);
            if (reader) slowest_end = std::max(slowest_end, Clock::now() - killed);
        },
        [&](const std::function<bool()>& done) {
            auto pipe = start_pipe();
            while (!done()) std::this_thread::sleep_for(50ms);
            if (last_listener != 0) ::kill(static_cast<pid_t>(last_listener), SIGTERM);
            const QorRun ended = pipe->wait(20s);
            EXPECT_EQ(ended.status, 0) << read_text(root() / "pipe-err");
        },
        [&] { return reader_bodies(out); });
    std::cout << "chaos (qor listen | reader): " << listeners_killed << " listeners and " << readers_killed
              << " readers killed; a listener ended at most "
              << std::chrono::duration<double>(slowest_end).count() << " s after its reader\n";
    EXPECT_LT(slowest_end, 6s) << "its output closed: at once, then the close's 2 s at most, and room for load";
    EXPECT_FALSE(lookup_address(OWL, owlery())) << "the last listener unregistered";
    report("qor listen piped into a reader", judge(reader_bodies(out)));
}
#endif

}  // namespace
}  // namespace qor::test
