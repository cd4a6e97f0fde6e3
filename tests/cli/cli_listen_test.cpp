// Two processes that talk through qor alone: qor listen in one, qor send and render_sync_prompt
// in others, nothing written by hand between them. The offer's envelope arrives live byte for
// byte, or waits in the spool and comes first; qor listen keeps to its count, its time and its
// address rules and unregisters on every way out; and senders to an agent whose listener is
// closed and opened again while they send see every message arrive once, by one road or the
// other.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <qor/registry.h>
#include <qor/sync_prompt.h>

#include "cli/background_run.h"
#include "cli/cli_fixture.h"
#include "common/protocol.h"
#include "platform/platform.h"
#include "support/loopback_peer.h"
#include "unit/live_peer.h"
#include "unit/sqlite_probe.h"

namespace qor::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// The printed lines without each row's id and time, which every message has now that live ones
// are committed to the spool as they come.
std::string without_rows(const std::string& out) {
    return std::regex_replace(out, std::regex(" #[0-9]+ [0-9TZ:-]+ from "), " from ");
}

// A line that does not parse fails the test and is left out, so the result can be shorter than the
// output. The tests that index into it check its size first.
std::vector<Json> json_lines(const std::string& text) {
    std::vector<Json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        try {
            lines.push_back(Json::parse(line));
        } catch (const nlohmann::json::exception& error) {
            ADD_FAILURE() << "not a JSON line (" << error.what() << "): " << line;
        }
    }
    return lines;
}

class CliListen : public CliTest {
protected:
    // qor listen in the background.
    std::unique_ptr<BackgroundRun> listen(const std::vector<std::string>& args) const {
        // Returns without waiting for the listener to be ready. A test that wants a message to go
        // live has to wait for registered_by() before it sends, or the message may be spooled.
        std::vector<std::string> all{"listen"};
        all.insert(all.end(), args.begin(), args.end());
        return std::make_unique<BackgroundRun>(QOR_CLI_PATH, all, environment());
    }

    // Waits (bounded) until the registry holds owl_id's row from the process pid.
    bool registered_by(std::string_view owl_id, std::uint32_t pid) const {
        // Comparing the pid, and not just looking for a row, keeps an entry left by an earlier
        // process from passing for this one. It looks about every 10 ms and gives up after 20 s.
        for (const auto deadline = Clock::now() + 20s; Clock::now() < deadline; std::this_thread::sleep_for(10ms))
            if (lookup_pid(owl_id, owlery()) == pid) return true;
        return false;
    }

    // render_sync_prompt OWL in a process of its own, with a gh on PATH that answers at once.
    int render_prompt(const std::string& owl_id) const {
        const std::filesystem::path bin = root() / "fake-bin";
        std::filesystem::create_directories(bin);
        write_file(bin / "gh", "#!/bin/sh\nexit 0\n");
        // Without the execute bit a search of PATH would pass over the file.
        std::filesystem::permissions(bin / "gh", std::filesystem::perms::owner_all);
        Environment env = environment();
        // The new directory goes in front, so this gh is found before one installed in the system
        // directories that follow.
        env["PATH"] = bin.string() + ":" + env["PATH"];
        BackgroundRun helper(QOR_RENDER_HELPER_PATH, {owl_id}, env);
        const QorRun run = helper.wait(30s);
        EXPECT_EQ(run.err, "");
        return run.status;
    }

    // Counts rows not yet delivered, and takes a missing spool.db as zero. It looks directly under
    // the owlery, so it suits ids like render-owl, not one whose perch is nested under a parent.
    std::int64_t waiting_rows(const std::string& owl_id) const {
        const std::filesystem::path spool = owlery() / owl_id / "spool.db";
        if (!std::filesystem::exists(spool)) return 0;
        SqliteProbe probe(spool);
        return probe.integer("SELECT COUNT(*) FROM messages WHERE delivered = 0");
    }
};

TEST_F(CliListen, TheOfferArrivesLiveByteForByteAndASendAfterIt) {
    const auto listener = listen({"render-owl", "--json", "--count", "2", "--timeout", "60"});
    ASSERT_TRUE(registered_by("render-owl", listener->pid()));

    ASSERT_EQ(render_prompt("render-owl"), 0) << "the offer was delivered";
    const QorRun sent = qor({"send", "render-owl", "--from", "cli-sender", "after the offer"});
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(sent.out.starts_with("live (sent to render-owl over its connection; committed as #2)")) << sent.out;

    const QorRun run = listener->wait(30s);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<Json> lines = json_lines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    // Each live message is committed to the agent's spool before its receipt, so it has its
    // row's id and time, and the two come in the order they were sent.
    ASSERT_TRUE(lines[0]["created_at"].is_number_integer()) << run.out;
    Json first = lines[0];
    first.erase("created_at");
    EXPECT_EQ(first, (Json{{"route", "live"},
                           {"from_id", std::string(SYNC_PROMPT_SENDER)},
                           {"body", render_prompt_envelope()},
                           {"id", 1}}));
    EXPECT_EQ(lines[1]["body"], "after the offer");
    EXPECT_EQ(lines[1]["from_id"], "cli-sender");
    EXPECT_EQ(lines[1]["route"], "live");
    EXPECT_EQ(lines[1]["id"], 2);
    EXPECT_EQ(waiting_rows("render-owl"), 0) << "both were taken";
    EXPECT_TRUE(registered_ids().empty()) << "qor listen unregistered";
}

TEST_F(CliListen, WithManualAckEveryMessageWaitsUntilSpoolAck) {
    const auto listener = listen({"ack-owl", "--json", "--manual-ack", "--count", "1", "--timeout", "60"});
    ASSERT_TRUE(registered_by("ack-owl", listener->pid()));
    ASSERT_EQ(qor({"send", "ack-owl", "--from", "s", "keep me"}).status, 0);
    const QorRun run = listener->wait(30s);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<Json> lines = json_lines(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.out;
    EXPECT_EQ(waiting_rows("ack-owl"), 1) << "printed, but not acked";

    const QorRun acked = qor({"spool", "ack", "ack-owl", std::to_string(lines[0]["id"].get<std::int64_t>())});
    ASSERT_EQ(acked.status, 0) << acked.err;
    EXPECT_EQ(acked.out, "acked 1 message of ack-owl\n");
    EXPECT_EQ(waiting_rows("ack-owl"), 0);
    EXPECT_EQ(qor({"spool", "ack", "ack-owl", "1"}).out, "acked 0 messages of ack-owl\n") << "once is enough";
}

// A qor sender waits for its receipt, so its connection is open while the listener looks at
// its owner: refusing peers whose owner cannot be told costs it nothing.
TEST_F(CliListen, RefusingUnknownPeersStillTakesQorSenders) {
    const auto listener = listen({"strict-owl", "--json", "--refuse-unknown-peers", "--count", "1", "--timeout", "60"});
    ASSERT_TRUE(registered_by("strict-owl", listener->pid()));
    const QorRun sent = qor({"send", "strict-owl", "--from", "s", "--json", "mine"});
    ASSERT_EQ(sent.status, 0) << sent.err;
    const Json report = Json::parse(sent.out);
    EXPECT_EQ(report["route"], "live");
    EXPECT_EQ(report["receipt"], "received");
    const QorRun run = listener->wait(30s);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<Json> lines = json_lines(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.out;
    EXPECT_EQ(lines[0]["body"], "mine");
}

#ifdef QOR_EXAMPLE_AGENT_PATH
// The agents of examples/ (the plain loop, and on POSIX the event loop) handle what waited and
// what comes live, ack each, and stop on SIGTERM unregistered, leaving nothing waiting.
TEST_F(CliListen, TheExampleAgentsHandleAckAndStopCleanly) {
    std::vector<std::pair<std::string, std::string>> agents = {{"plain", QOR_EXAMPLE_AGENT_PATH}};
#ifdef QOR_EXAMPLE_EVENT_LOOP_AGENT_PATH
    agents.emplace_back("event loop", QOR_EXAMPLE_EVENT_LOOP_AGENT_PATH);
#endif
    for (const auto& [name, path] : agents) {
        SCOPED_TRACE(name);
        const std::string owl = name == "plain" ? "example-owl" : "loop-owl";
        ASSERT_EQ(qor({"send", owl, "--from", "early", "waited"}).status, 0);
        BackgroundRun agent(path, {owl}, environment());
        ASSERT_TRUE(agent.started());
        ASSERT_TRUE(registered_by(owl, agent.pid()));
        const QorRun sent = qor({"send", owl, "--from", "s", "live one"});
        ASSERT_EQ(sent.status, 0) << sent.err;
        EXPECT_TRUE(sent.out.starts_with("live (sent to " + owl + " over its connection; committed as #2)"))
            << sent.out;
        for (const auto deadline = Clock::now() + 20s;
             agent.output_so_far().find("live one") == std::string::npos && Clock::now() < deadline;)
            std::this_thread::sleep_for(10ms);
        agent.signal(SIGTERM);
        const QorRun ended = agent.wait(20s);
        EXPECT_EQ(ended.status, 0) << ended.err;
        EXPECT_EQ(ended.out, "spooled from early: waited\nlive from s: live one\n");
        EXPECT_EQ(waiting_rows(owl), 0) << "each was acked once handled";
        EXPECT_TRUE(registered_ids().empty()) << "the agent unregistered";
    }
}
#endif

TEST_F(CliListen, WithoutAListenerTheOfferWaitsInTheSpoolAndComesFirst) {
    ASSERT_EQ(render_prompt("render-owl"), 0);
    ASSERT_EQ(waiting_rows("render-owl"), 1);

    const auto listener = listen({"render-owl", "--json", "--count", "2", "--timeout", "60"});
    ASSERT_TRUE(registered_by("render-owl", listener->pid()));
    const QorRun sent = qor({"send", "render-owl", "--from", "cli-sender", "live after it"});
    ASSERT_EQ(sent.status, 0) << sent.err;

    const QorRun run = listener->wait(30s);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<Json> lines = json_lines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_EQ(lines[0]["route"], "spooled");
    EXPECT_EQ(lines[0]["from_id"], std::string(SYNC_PROMPT_SENDER));
    EXPECT_EQ(lines[0]["body"], render_prompt_envelope());
    EXPECT_EQ(lines[0]["id"], 1);
    EXPECT_TRUE(lines[0]["created_at"].is_number_integer());
    EXPECT_EQ(lines[1]["route"], "live");
    EXPECT_EQ(lines[1]["body"], "live after it");
    EXPECT_EQ(waiting_rows("render-owl"), 0) << "the row was taken";
}

TEST_F(CliListen, PrintsOneEscapedLineEachAndNeverCutsIt) {
    const std::string body = "line one\nline two\t\x1b[31m" + std::string(200, 'x');
    add_spool_row(owlery() / "print-owl", "", body, 1769850900);
    const QorRun run = qor({"listen", "print-owl", "--count", "1", "--timeout", "30"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "spooled #1 2026-01-31T09:15:00Z from \"\": line one\\nline two\\t\\x1b[31m" +
                           std::string(200, 'x') + "\n");
}

TEST_F(CliListen, RefusesAnAddressItMustNotListenOnAsAUsageError) {
    // Turned down are an address of another host, the wildcards of both families, a host name, a
    // second loopback address, an IPv4 loopback address written as IPv6, and one without a port.
    // Being loopback is thus not enough by itself.
    for (const char* address : {"192.0.2.1:4000", "0.0.0.0:0", "localhost:4000", "127.0.0.2:4000", "[::]:0",
                                "[::ffff:127.0.0.1]:4000", "127.0.0.1"}) {
        const QorRun run = qor({"listen", "some-owl", "--address", address, "--timeout", "0"});
        EXPECT_EQ(run.status, 2) << address;
        EXPECT_NE(run.err.find("--address"), std::string::npos) << run.err;
    }
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"--count", "0"}, {"--count", "-1"}, {"--timeout", "-1"}, {"--timeout", "soon"}}) {
        const QorRun run = qor({"listen", "some-owl", bad[0], bad[1]});
        EXPECT_EQ(run.status, 2) << bad[0] << " " << bad[1];
    }
    // Checked once after all the runs: had one of them gone as far as registering, the home would
    // be there.
    EXPECT_FALSE(std::filesystem::exists(home())) << "a refused command creates nothing";
}

TEST_F(CliListen, ListensOnTheAddressItIsGiven) {
    if (!has_ipv6_sockets()) GTEST_SKIP() << "no IPv6 sockets here";
    const auto listener = listen({"six-owl", "--address", "[::1]:0", "--count", "1", "--timeout", "30"});
    ASSERT_TRUE(registered_by("six-owl", listener->pid()));
    EXPECT_TRUE(lookup_address("six-owl", owlery()).value_or("").starts_with("[::1]:"));
    ASSERT_EQ(qor({"send", "six-owl", "--from", "s", "over six"}).status, 0);
    const QorRun run = listener->wait(30s);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with("live #1 ")) << run.out;
    EXPECT_TRUE(run.out.ends_with(" from s: over six\n")) << run.out;
}

// The port is chosen when it starts and the home may be made by it, so it says both; the home
// did not exist before.
TEST_F(CliListen, SaysOnStandardErrorWhereItListensInTheHomeItCreated) {
    ASSERT_FALSE(std::filesystem::exists(home()));
    const auto listener = listen({"where-owl", "--count", "1", "--timeout", "60"});
    ASSERT_TRUE(registered_by("where-owl", listener->pid()));
    const std::string address = lookup_address("where-owl", owlery()).value_or("");
    EXPECT_TRUE(address.starts_with("127.0.0.1:")) << address;
    ASSERT_EQ(qor({"send", "where-owl", "--from", "s", "hello"}).status, 0);
    const QorRun run = listener->wait(30s);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(without_rows(run.out), "live from s: hello\n") << "standard output holds the messages alone";
    EXPECT_EQ(run.err, "qor: listening as where-owl at " + address + " (home " + home().string() + ")\n");
}

// Running out of time is a normal end with status 0, even when nothing came. The steady clock
// keeps a change of the system time from spoiling the measurement.
TEST_F(CliListen, EndsWhenTheTimeRunsOutAndUnregisters) {
    const auto start = Clock::now();
    const QorRun run = qor({"listen", "timed-owl", "--timeout", "1"});
    const auto took = Clock::now() - start;
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 1s + 3s + 5s) << "the time, the grace of the close, and room for a slow machine";
    EXPECT_TRUE(registered_ids().empty());
}

// Two runs that each wait out a close: more than 5 s together.
using CliListenSlow = CliListen;

TEST_F(CliListenSlow, UnregistersOnSigintAndSigtermAndKeepsWhatCameInTheSpool) {
    for (const int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal_number);
        const std::string owl = "signal-owl-" + std::to_string(signal_number);
        const auto listener = listen({owl});
        ASSERT_TRUE(registered_by(owl, listener->pid()));
        ASSERT_EQ(qor({"send", owl, "--from", "s", "printed"}).status, 0);
        for (const auto deadline = Clock::now() + 10s; listener->output_so_far().empty() && Clock::now() < deadline;)
            std::this_thread::sleep_for(10ms);

        // Sent as the listener stops: printed if it came before the signal was seen, else read
        // in the close or spooled once the row is gone, and waiting in the spool; once either way.
        listener->signal(signal_number);
        ASSERT_EQ(qor({"send", owl, "--from", "s", "kept"}).status, 0);
        const QorRun ended = listener->wait(15s);
        EXPECT_EQ(ended.status, 0) << ended.err;
        EXPECT_FALSE(lookup_address(owl, owlery()));
        if (without_rows(ended.out) == "live from s: printed\n") {
            EXPECT_EQ(waiting_rows(owl), 1);
        } else {
            EXPECT_EQ(without_rows(ended.out), "live from s: printed\nlive from s: kept\n");
            EXPECT_EQ(waiting_rows(owl), 0);
        }
    }
}

// SIGTERM ends qor listen within 1 s plus the close's 2 s drain, whatever a peer does: a
// trickler connected holds it for the drain and is cut off; with no peer it ends at once, with
// no grace waited for.
TEST_F(CliListenSlow, EndsSoonAfterSigtermAndATricklerHoldsItOnlyForTheDrain) {
    const auto stop_time = [&](const std::string& owl, bool trickle) {
        const auto listener = listen({owl});
        EXPECT_TRUE(registered_by(owl, listener->pid()));
        std::optional<LivePeer> trickler;
        std::atomic<bool> stop{false};
        std::thread trickling;
        if (trickle) {
            trickler.emplace(lookup_address(owl, owlery()).value_or(""));
            trickling = std::thread([&] {
                const std::string frame = frame_bytes(frame_message("slow", std::string(1000, 'x')));
                for (std::size_t i = 0; i < frame.size() && !stop; ++i) {
                    if (!trickler->send(frame.substr(i, 1))) break;
                    std::this_thread::sleep_for(200ms);
                }
            });
            std::this_thread::sleep_for(300ms);  // accepted by now: the listener reads every 100 ms
        }
        const auto start = Clock::now();
        listener->signal(SIGTERM);
        const QorRun ended = listener->wait(30s);
        const auto took = Clock::now() - start;
        stop = true;
        if (trickling.joinable()) trickling.join();
        EXPECT_EQ(ended.status, 0) << ended.err;
        EXPECT_EQ(ended.out, "") << "nothing of the trickler";
        EXPECT_FALSE(lookup_address(owl, owlery()));
        EXPECT_EQ(waiting_rows(owl), 0);
        return took;
    };
    const auto alone = stop_time("sigterm-alone-owl", false);
    const auto held = stop_time("sigterm-trickled-owl", true);
    std::cout << "qor listen after SIGTERM: " << std::chrono::duration<double>(alone).count() << " s alone, "
              << std::chrono::duration<double>(held).count() << " s with a trickler\n";
    EXPECT_LT(alone, 2500ms) << "no grace of 3 s is waited for";
    EXPECT_GE(held, 2s) << "the trickler is read for the whole drain";
    EXPECT_LT(held, 6s) << "1 s to see the signal, 2 s of drain, and room for a loaded machine";
}

// A reader of its output that goes away ends qor listen, unregistered, even while no message
// comes; what is sent afterwards waits in the spool.
TEST_F(CliListen, EndsWhenTheReaderOfItsOutputIsGone) {
    // Appended in steps, clear of g++ 12's false -Wrestrict at -O3.
    std::string script = "'";
    script += QOR_CLI_PATH;
    script += "' listen reader-owl --json | sleep 1";
    BackgroundRun pipeline("/bin/sh", {"-c", script}, environment());
    for (const auto deadline = Clock::now() + 20s; !lookup_pid("reader-owl", owlery()) && Clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(lookup_pid("reader-owl", owlery()));
    const auto start = Clock::now();
    const QorRun ended = pipeline.wait(30s);
    EXPECT_LT(Clock::now() - start, 1s + 5s) << "the reader's second, then at once";
    EXPECT_NE(ended.err.find("standard output has no reader any more"), std::string::npos) << ended.err;
    EXPECT_FALSE(lookup_address("reader-owl", owlery()));
    const QorRun sent = qor({"send", "reader-owl", "--from", "s", "after the reader"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(waiting_rows("reader-owl"), 1);
}

// Senders to one agent whose listener stops and starts again while they send: every message
// arrives exactly once, live or through the spool, and none waits afterwards. Full size under
// QOR_STRESS=1; the counts per road and phase go to the test's output.
struct RestartSize {
    int senders = 4;
    int messages = 100;
    int restarts = 1;
};

RestartSize restart_size() {
    const auto full = platform::get_env("QOR_STRESS");
    if (full && full->text == "1") return {16, 500, 2};
    return {};
}

// Threads that each send size.messages messages to owl with qor send, a pause apart, and count
// how each send answered. Joined on every way out, before what they use goes.
class Senders {
public:
    Senders(const RestartSize& size, const std::string& owl, const Environment& env, std::chrono::milliseconds pause) {
        for (int sender = 0; sender < size.senders; ++sender) {
            threads_.emplace_back([this, size, owl, env, pause, sender] {
                for (int i = 0; i < size.messages; ++i) {
                    const QorRun run = run_qor({"send", owl, "--from", "sender-" + std::to_string(sender), "--json",
                                                "message " + std::to_string(i)},
                                               env);
                    if (run.status != 0) ++failures;
                    else if (run.out.find("\"live\"") != std::string::npos) ++live;
                    else ++spooled;
                    std::this_thread::sleep_for(pause);
                }
            });
        }
    }
    Senders(const Senders&) = delete;
    Senders& operator=(const Senders&) = delete;
    ~Senders() { join(); }

    void join() {
        for (std::thread& thread : threads_)
            if (thread.joinable()) thread.join();
    }

    // How the sends answered: live, spooled, or failed.
    std::atomic<int> live{0};
    std::atomic<int> spooled{0};
    std::atomic<int> failures{0};

private:
    std::vector<std::thread> threads_;
};

class ListenRestartSlow : public CliTest {
protected:
    // The sends are spread over about the first listeners' lives and their closes.
    static constexpr std::chrono::seconds PHASE_LENGTH{3};

    int total() const { return size_.senders * size_.messages; }
    std::chrono::milliseconds pause() const {
        const std::chrono::milliseconds send_span = (PHASE_LENGTH + 3s) * size_.restarts + 3s;
        return send_span / size_.messages;
    }

    // qor listen OWL --json with extra, in the background.
    std::unique_ptr<BackgroundRun> listen_for(const std::vector<std::string>& extra) const {
        std::vector<std::string> args{"listen", OWL, "--json"};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<BackgroundRun>(QOR_CLI_PATH, args, environment());
    }

    // Waits (bounded) until the registry holds the row of run.
    bool registered(const BackgroundRun& run) const {
        for (const auto deadline = Clock::now() + 20s; Clock::now() < deadline; std::this_thread::sleep_for(5ms))
            if (lookup_pid(OWL, owlery()) == run.pid()) return true;
        return false;
    }

    // What one listener printed, as one phase of the arrivals.
    void collect(const QorRun& run) {
        EXPECT_EQ(run.status, 0) << run.err;
        Phase phase;
        for (const Json& line : json_lines(run.out)) {
            ++(line["route"] == "live" ? phase.live : phase.spool);
            ++arrived_[{line["from_id"].get<std::string>(), line["body"].get<std::string>()}];
            ++printed_;
        }
        phases_.push_back(phase);
    }

    // The counts per road and phase, to the test's output and its record.
    void report_counts(const Senders& senders) const {
        std::ostringstream report;
        report << size_.senders << " senders x " << size_.messages << " messages, " << size_.restarts
               << " restart(s); senders were told: live " << senders.live << ", spooled " << senders.spooled << ";";
        int printed_live = 0;
        for (std::size_t i = 0; i < phases_.size(); ++i) {
            report << " listener " << i + 1 << ": live " << phases_[i].live << ", spool " << phases_[i].spool << ";";
            printed_live += phases_[i].live;
        }
        report << " sent live but read in a close and spooled by it: " << senders.live - printed_live;
        std::cout << "[ counts   ] " << report.str() << std::endl;
        RecordProperty("counts", report.str());
    }

    void expect_every_message_arrived_once() const {
        EXPECT_EQ(printed_, total());
        int duplicates = 0;
        for (const auto& [message, times] : arrived_) duplicates += times > 1 ? times - 1 : 0;
        EXPECT_EQ(duplicates, 0);
        for (int sender = 0; sender < size_.senders; ++sender)
            for (int i = 0; i < size_.messages; ++i)
                EXPECT_EQ(arrived_.count({"sender-" + std::to_string(sender), "message " + std::to_string(i)}), 1u)
                    << "sender " << sender << " message " << i;
    }

    static constexpr const char* OWL = "restart-owl";
    const RestartSize size_ = restart_size();

    struct Phase {
        int live = 0;
        int spool = 0;
    };
    std::vector<Phase> phases_;
    std::map<std::pair<std::string, std::string>, int> arrived_;  // (from, body) -> times printed
    int printed_ = 0;
};

TEST_F(ListenRestartSlow, EveryMessageArrivesOnceThroughOneRoadOrTheOther) {
    auto first = listen_for({"--timeout", std::to_string(PHASE_LENGTH.count())});
    ASSERT_TRUE(registered(*first));
    Senders senders(size_, OWL, environment(), pause());

    std::unique_ptr<BackgroundRun> current = std::move(first);
    for (int restart = 1; restart <= size_.restarts; ++restart) {
        collect(current->wait(60s));
        // The next listener starts at once, while the sends go on; the last one takes all that
        // is left, whose count is known now that the others have ended.
        if (restart == size_.restarts && printed_ == total()) {
            current = nullptr;  // nothing left for a last listener
            break;
        }
        current = restart < size_.restarts
                      ? listen_for({"--timeout", std::to_string(PHASE_LENGTH.count())})
                      : listen_for({"--count", std::to_string(total() - printed_), "--timeout", "120"});
        EXPECT_TRUE(registered(*current));
    }
    senders.join();
    if (current) collect(current->wait(180s));
    report_counts(senders);

    EXPECT_EQ(senders.failures, 0);
    EXPECT_EQ(senders.live + senders.spooled, total());
    expect_every_message_arrived_once();
    SqliteProbe spool(owlery() / OWL / "spool.db");
    EXPECT_EQ(spool.integer("SELECT COUNT(*) FROM messages WHERE delivered = 0"), 0);
    EXPECT_TRUE(registered_ids().empty());
}

}  // namespace
}  // namespace qor::test
