// The chaos proof, small: sender threads send numbered messages to one agent while the agent
// (the example agent, which acks each message once it has printed it) is killed with SIGKILL
// at random moments and started again. Afterwards every message a sender was told went Live
// or Spooled has reached the agent's hand at least once, each sender's messages came in the
// order they were sent the first time each was handed over, and the duplicates are counted by
// cause. Full size under QOR_STRESS=1.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
    int senders = 3;
    int messages = 60;  // per sender
    int kills = 8;
};

ChaosSize chaos_size() {
    const auto full = platform::get_env("QOR_STRESS");
    if (full && full->text == "1") return {16, 400, 100};
    return {};
}

class CliChaosSlow : public CliTest {
protected:
    std::unique_ptr<BackgroundRun> start_agent() const {
        auto agent = std::make_unique<BackgroundRun>(QOR_EXAMPLE_AGENT_PATH, std::vector<std::string>{"chaos-owl"},
                                                     environment());
        // Bounded: until its row is there, or it has failed.
        for (const auto deadline = Clock::now() + 20s; Clock::now() < deadline; std::this_thread::sleep_for(5ms))
            if (lookup_pid("chaos-owl", owlery()) == agent->pid()) break;
        return agent;
    }
};

#ifdef QOR_EXAMPLE_AGENT_PATH
TEST_F(CliChaosSlow, NothingToldLiveOrSpooledIsLostAndEachSendersOrderHolds) {
    const ChaosSize size = chaos_size();
    const ScopedEnv home_env("QOR_HOME", home().string());
    std::atomic<int> running{size.senders};
    std::vector<std::vector<DeliveryReport>> reports(static_cast<std::size_t>(size.senders));
    std::vector<std::thread> senders;
    for (int s = 0; s < size.senders; ++s) {
        senders.emplace_back([&, s] {
            for (int n = 0; n < size.messages; ++n) {
                const std::string body = body_of(s, n);
                const auto sent = deliver_message_reporting("chaos-owl", sender_of(s), body);
                reports[static_cast<std::size_t>(s)].push_back(sent ? sent.value() : DeliveryReport{});
                std::this_thread::sleep_for(3ms);
            }
            --running;
        });
    }
    std::string printed;
    std::mt19937 random(12345);
    for (int kill = 0; kill < size.kills; ++kill) {
        auto agent = start_agent();
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 250)(random)));
        agent->signal(SIGKILL);
        printed += agent->wait(20s).out;
    }
    for (std::thread& sender : senders) sender.join();
    // The last run takes whatever waits, then stops cleanly.
    auto last = start_agent();
    const int total = size.senders * size.messages;
    for (const auto deadline = Clock::now() + 60s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
        std::set<std::string> seen;
        std::istringstream lines(printed + last->output_so_far());
        for (std::string line; std::getline(lines, line);) seen.insert(line.substr(line.rfind(' ') + 1));
        if (static_cast<int>(seen.size()) >= total) break;
    }
    last->signal(SIGTERM);
    printed += last->wait(20s).out;

    // Every line whole: "ROUTE from SENDER: BODY"; a line cut by a kill has no line feed.
    std::map<std::string, int> times;
    std::map<int, int> last_first_delivery;  // per sender, the highest n first delivered so far
    int inversions = 0;
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) {
        if (lines.eof()) break;  // cut short by a kill
        const std::string body = line.substr(line.rfind(' ') + 1);
        if (times[body]++ > 0) continue;
        const int s = std::stoi(body.substr(1, body.find('-') - 1));
        const int n = std::stoi(body.substr(body.find('-') + 1));
        if (last_first_delivery.count(s) && n < last_first_delivery[s]) ++inversions;
        last_first_delivery[s] = std::max(last_first_delivery[s], n);
    }
    int lost = 0;
    int duplicates = 0;
    int possible_duplicates = 0;
    for (int s = 0; s < size.senders; ++s) {
        for (int n = 0; n < size.messages; ++n) {
            const DeliveryReport& report = reports[static_cast<std::size_t>(s)][static_cast<std::size_t>(n)];
            const std::string body = body_of(s, n);
            if (report.possible_duplicate) ++possible_duplicates;
            if (times[body] == 0) ++lost;
            if (times[body] > 1) ++duplicates;
        }
    }
    std::cout << "chaos: " << total << " messages, " << size.kills << " kills; lost " << lost << ", handed out twice "
              << duplicates << " (a kill between print and ack, or a receipt that did not come: " << possible_duplicates
              << " senders were told so), order inversions " << inversions << '\n';
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(inversions, 0);
}
#endif

}  // namespace
}  // namespace qor::test
