// A tools/call through qor mcp beside the library call it wraps, in one run: send beside
// deliver_message_reporting, and inbox beside Inbox::next. qor mcp runs as the child process a
// host starts, spoken to over pipes; the difference of the two times is what the JSON-RPC
// round trip and the tool's work add to one call.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <qor/agent_listener.h>
#include <qor/delivery.h>
#include <qor/spool.h>

#include "bench_support.h"
#include "child_process.h"

extern char** environ;

namespace qor::bench {
namespace {

using Json = nlohmann::json;

constexpr const char* SERVED = "bench-served";  // the agent qor mcp serves
constexpr const char* SINK = "bench-sink";      // a recipient without a listener: its spool

// qor mcp --as SERVED with its standard input and output on pipes, initialized.
class McpChild {
public:
    McpChild() : in_(make_pipe()), out_(make_pipe()), to_child_(in_[1]), from_child_(out_[0]) {
        const UniqueFd child_in(in_[0]);
        const UniqueFd child_out(out_[1]);
        const UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_adddup2(&files, child_in.get(), 0);
        posix_spawn_file_actions_adddup2(&files, child_out.get(), 1);
        posix_spawn_file_actions_adddup2(&files, null.get(), 2);
        std::string program = QOR_CLI_PATH;
        std::string mcp = "mcp";
        std::string as = "--as";
        std::string owl = SERVED;
        // No loop guard in the way of a benchmark's many sends to one recipient.
        std::string limit = "--send-limit";
        std::string many = "1000000";
        char* argv[] = {program.data(), mcp.data(), as.data(), owl.data(), limit.data(), many.data(), nullptr};
        const int error = posix_spawn(&pid_, argv[0], &files, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&files);
        if (error != 0) throw std::runtime_error(std::string("cannot start qor mcp: ") + std::strerror(error));
        const Json answer = request("initialize", Json{{"protocolVersion", "2025-11-25"},
                                                       {"capabilities", Json::object()},
                                                       {"clientInfo", {{"name", "bench"}, {"version", "1"}}}});
        if (!answer.contains("result")) throw std::runtime_error("initialize failed: " + answer.dump());
        write_line(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump());
    }
    McpChild(const McpChild&) = delete;
    McpChild& operator=(const McpChild&) = delete;
    ~McpChild() {
        ignore_result(to_child_.close(), "the end of input ends the server, which is waited for");
        wait_for_program(pid_);
    }

    // One request and its answer.
    Json request(const std::string& method, Json params) {
        Json message{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", std::move(params)}};
        write_line(message.dump());
        for (;;) {
            Json answer = Json::parse(read_line());
            if (answer.contains("id")) return answer;
        }
    }

    // The structured result of a tool call; throws for a failure.
    Json call(const std::string& name, Json arguments) {
        const Json answer = request("tools/call", Json{{"name", name}, {"arguments", std::move(arguments)}});
        if (!answer.contains("result") || answer["result"].value("isError", true))
            throw std::runtime_error(name + " failed: " + answer.dump());
        return answer["result"]["structuredContent"];
    }

private:
    static std::array<int, 2> make_pipe() {
        std::array<int, 2> ends{-1, -1};
        if (::pipe2(ends.data(), O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
        return ends;
    }

    void write_line(std::string line) {
        line.push_back('\n');
        for (std::size_t done = 0; done < line.size();) {
            const ssize_t wrote = ::write(to_child_.get(), line.data() + done, line.size() - done);
            if (wrote <= 0) throw std::runtime_error("cannot write to qor mcp");
            done += static_cast<std::size_t>(wrote);
        }
    }
    std::string read_line() {
        for (;;) {
            if (const std::size_t end = buffered_.find('\n'); end != std::string::npos) {
                std::string line = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                return line;
            }
            char chunk[64 * 1024];
            const ssize_t got = ::read(from_child_.get(), chunk, sizeof chunk);
            if (got <= 0) throw std::runtime_error("qor mcp ended its output");
            buffered_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    std::array<int, 2> in_;   // the child's standard input: read end, write end
    std::array<int, 2> out_;  // the child's standard output
    pid_t pid_ = -1;
    UniqueFd to_child_;
    UniqueFd from_child_;
    std::string buffered_;
    std::int64_t id_ = 0;
};

// tools/call send through qor mcp beside deliver_message_reporting, both to the spool of an
// agent that has no listener.
void BM_mcp_send_paired(benchmark::State& state) {
    guarded(state, [&] {
        const BenchHome home;
        McpChild mcp;
        const std::string body = kib_body();
        const Json arguments{{"to", SINK}, {"body", body}};
        run_in_turns(
            state,
            [&]() -> std::string {
                const Json sent = mcp.call("send", arguments);
                return sent.value("route", "") == "spooled" ? std::string() : "send did not spool: " + sent.dump();
            },
            [&]() -> std::string {
                const auto report = deliver_message_reporting(SINK, SERVED, body);
                return report && report->route == DeliveryRoute::Spooled ? std::string() : "the delivery failed";
            });
    });
}

// tools/call inbox of one waiting message through qor mcp beside Inbox::next of one waiting
// message in this process; each message is put into the spool, and acked, outside the timing.
void BM_mcp_inbox_paired(benchmark::State& state) {
    guarded(state, [&] {
        const BenchHome home;
        McpChild mcp;
        ListenerResult<Inbox> floor_inbox = Inbox::open("bench-floor");
        if (!floor_inbox) throw std::runtime_error("cannot open the floor's inbox: " + floor_inbox.error().describe());
        const std::string body = kib_body();
        std::vector<std::int64_t> read_ids;
        std::vector<std::int64_t> floor_ids;
        run_in_turns_after(
            state,
            [&] {
                if (!read_ids.empty()) mcp.call("ack", Json{{"ids", read_ids}});
                read_ids.clear();
                if (!spool_enqueue(SERVED, "bench", body)) throw std::runtime_error("cannot enqueue");
                // Until the server's loop has the row from its inbox: a row another process
                // spooled reaches an inbox at its next look, which is not what is measured.
                for (int tries = 0; tries < 100000; ++tries) {
                    const Json read = mcp.request("resources/read", Json{{"uri", "qor://inbox"}});
                    if (Json::parse(read["result"]["contents"][0]["text"].get<std::string>())["unread"] == 1) return;
                }
                throw std::runtime_error("the message never reached the server");
            },
            [&]() -> std::string {
                const Json read = mcp.call("inbox", Json{{"limit", 1}});
                for (const Json& message : read["messages"]) read_ids.push_back(message["id"].get<std::int64_t>());
                return read_ids.size() == 1 ? std::string() : "inbox did not hand out the message: " + read.dump();
            },
            [&] {
                if (!floor_ids.empty() && !floor_inbox->ack(floor_ids)) throw std::runtime_error("cannot ack");
                floor_ids.clear();
                if (!spool_enqueue("bench-floor", "bench", body)) throw std::runtime_error("cannot enqueue");
            },
            [&]() -> std::string {
                for (int tries = 0; tries < 10000; ++tries) {
                    auto next = floor_inbox->next(std::chrono::milliseconds(100));
                    if (!next) return next.error().describe();
                    if (next.value()) {
                        if (next.value()->spool_id) floor_ids.push_back(*next.value()->spool_id);
                        return {};
                    }
                }
                return "the floor's message never came";
            });
        ignore_result(floor_inbox->close(), "the benchmark is over");
    });
}

}  // namespace

void register_mcp_benchmarks(const BenchOptions& options) {
    if (std::string_view(QOR_CLI_PATH).empty()) return;
    using Function = void (*)(benchmark::State&);
    for (const auto& [name, function] : {std::pair<const char*, Function>{"mcp_send_paired", BM_mcp_send_paired},
                                         std::pair<const char*, Function>{"mcp_inbox_paired", BM_mcp_inbox_paired}}) {
        benchmark::RegisterBenchmark(name, function)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond)
            ->Iterations(options.smoke ? 1 : 500);
    }
}

}  // namespace qor::bench
