// What a user might pick instead of qor's live road: ZeroMQ, one REQ socket per message, a
// 200-byte message to a REP socket on 127.0.0.1 and its one-byte answer, so that, as with
// qor's receipt, the sender knows the message arrived. In one rotation with qor's own live
// sends of the same body: to a running Inbox until the sender holds its receipt, and to a
// plain AgentListener until it hands the message over. The iteration time is ZeroMQ's; qor's
// times per message and qor over ZeroMQ are counters. Built only with libzmq (Debian's
// libzmq3-dev, scripts/install-deps bench); without it the benchmark says so and skips.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#ifdef QOR_BENCH_ZMQ

#include <zmq.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <qor/agent_listener.h>
#include <qor/delivery.h>

#include "live_setup.h"

namespace qor::bench {
namespace {

constexpr std::string_view INBOX_OWL = BENCH_OWL;
constexpr std::string_view PLAIN_OWL = "bench-owl-plain";
constexpr std::string_view SENDER = BENCH_SENDER;
constexpr int ANSWER_WAIT_MS = 10000;

using Seconds = std::chrono::duration<double>;
using Step = std::function<std::string()>;  // empty on success, what went wrong otherwise

std::string zmq_failure(const char* what) { return std::string(what) + ": " + zmq_strerror(zmq_errno()); }

// A ZeroMQ context, closed when it goes.
class ZmqContext {
public:
    ZmqContext() : context_(zmq_ctx_new()) {
        if (context_ == nullptr) throw std::runtime_error(zmq_failure("zmq_ctx_new"));
    }
    ZmqContext(const ZmqContext&) = delete;
    ZmqContext& operator=(const ZmqContext&) = delete;
    ~ZmqContext() { zmq_ctx_term(context_); }
    void* get() const noexcept { return context_; }

private:
    void* context_;
};

// A socket, closed at once when it goes: nothing lingers.
class ZmqSocket {
public:
    ZmqSocket(void* context, int type) : socket_(zmq_socket(context, type)) {
        if (socket_ == nullptr) throw std::runtime_error(zmq_failure("zmq_socket"));
        const int linger = 0;
        zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
    }
    ZmqSocket(const ZmqSocket&) = delete;
    ZmqSocket& operator=(const ZmqSocket&) = delete;
    ~ZmqSocket() { zmq_close(socket_); }
    void* get() const noexcept { return socket_; }

private:
    void* socket_;
};

// A REP socket on 127.0.0.1 answering every message of the expected size with one byte, on a
// thread of its own until it goes.
class ZmqAnswerer {
public:
    ZmqAnswerer(void* context, std::size_t message_size) : socket_(context, ZMQ_REP), size_(message_size) {
        const int poll_ms = 100;  // how soon the thread sees that it should stop
        zmq_setsockopt(socket_.get(), ZMQ_RCVTIMEO, &poll_ms, sizeof poll_ms);
        if (zmq_bind(socket_.get(), "tcp://127.0.0.1:*") != 0) throw std::runtime_error(zmq_failure("zmq_bind"));
        std::array<char, 256> endpoint{};
        std::size_t length = endpoint.size();
        if (zmq_getsockopt(socket_.get(), ZMQ_LAST_ENDPOINT, endpoint.data(), &length) != 0)
            throw std::runtime_error(zmq_failure("ZMQ_LAST_ENDPOINT"));
        endpoint_ = endpoint.data();
        thread_ = std::thread([this] { answer(); });
    }
    ZmqAnswerer(const ZmqAnswerer&) = delete;
    ZmqAnswerer& operator=(const ZmqAnswerer&) = delete;
    ~ZmqAnswerer() {
        stop_ = true;
        thread_.join();
    }
    const std::string& endpoint() const noexcept { return endpoint_; }

private:
    void answer() {
        std::string buffer(size_ + 1, '\0');
        while (!stop_) {
            const int got = zmq_recv(socket_.get(), buffer.data(), buffer.size(), 0);
            if (got < 0) continue;  // the poll's timeout, or a peer gone mid-message
            const char answer = static_cast<std::size_t>(got) == size_ ? 'y' : 'n';
            zmq_send(socket_.get(), &answer, 1, 0);
        }
    }

    ZmqSocket socket_;
    std::size_t size_;
    std::string endpoint_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One message on a socket of its own: connect, send, wait for the answer, close.
std::string zmq_send_awaiting_answer(void* context, const std::string& endpoint, const std::string& body) {
    ZmqSocket socket(context, ZMQ_REQ);
    const int wait_ms = ANSWER_WAIT_MS;
    zmq_setsockopt(socket.get(), ZMQ_RCVTIMEO, &wait_ms, sizeof wait_ms);
    if (zmq_connect(socket.get(), endpoint.c_str()) != 0) return zmq_failure("zmq_connect");
    if (zmq_send(socket.get(), body.data(), body.size(), 0) != static_cast<int>(body.size()))
        return zmq_failure("zmq_send");
    char answer = 0;
    if (zmq_recv(socket.get(), &answer, 1, 0) != 1) return zmq_failure("zmq_recv");
    return answer == 'y' ? std::string() : "the answerer did not get the whole message";
}

std::string deliver_live(std::string_view owl, std::string_view body, DeliveryReport::Receipt receipt) {
    Result<DeliveryReport, DeliveryFailure> delivered = deliver_message_reporting(owl, SENDER, body);
    if (!delivered) return delivered.error().describe();
    if (delivered.value().route != DeliveryRoute::Live || delivered.value().receipt != receipt)
        return "the delivery did not go live as expected";
    return {};
}

void BM_zmq_socket_per_message_paired(benchmark::State& state) {
    guarded(state, [&] {
        BenchHome home;
        const std::string body = body_of_size(static_cast<std::size_t>(state.range(0)));
        ListenerOptions options;
        options.close_grace = std::chrono::seconds(2);
        ListenerResult<Inbox> inbox = Inbox::open(INBOX_OWL, options);
        if (!inbox) throw std::runtime_error("cannot open the inbox: " + inbox.error().describe());
        ListenerResult<AgentListener> plain = AgentListener::open(PLAIN_OWL, options);
        if (!plain) throw std::runtime_error("cannot open the listener: " + plain.error().describe());
        const ZmqContext context;
        const ZmqAnswerer answerer(context.get(), body.size());
        const std::array<Step, 3> steps = {
            [&] { return zmq_send_awaiting_answer(context.get(), answerer.endpoint(), body); },
            [&] { return deliver_live(INBOX_OWL, body, DeliveryReport::Receipt::Received); },
            [&]() -> std::string {
                if (std::string failure = deliver_live(PLAIN_OWL, body, DeliveryReport::Receipt::NotExpected);
                    !failure.empty())
                    return failure;
                ListenerResult<std::optional<LiveMessage>> message = plain.value().receive(std::chrono::seconds(10));
                if (!message) return message.error().describe();
                if (!message.value() || message.value()->body != body) return "the listener did not hand it over";
                return {};
            },
        };
        // Once each outside the measurement: the registry, the spool and the threads warm.
        for (const Step& step : steps) {
            if (const std::string failure = step(); !failure.empty()) {
                state.SkipWithError(failure.c_str());
                return;
            }
        }
        std::array<Seconds, 3> totals{};
        std::size_t first = 0;
        for (auto _ : state) {
            std::array<Seconds, 3> took{};
            std::string failure;
            for (std::size_t turn = 0; turn < steps.size() && failure.empty(); ++turn) {
                const std::size_t which = (first + turn) % steps.size();
                const auto start = std::chrono::steady_clock::now();
                failure = steps[which]();
                took[which] = std::chrono::steady_clock::now() - start;
            }
            if (!failure.empty()) {
                state.SkipWithError(failure.c_str());
                break;
            }
            first = (first + 1) % steps.size();
            for (std::size_t i = 0; i < steps.size(); ++i) totals[i] += took[i];
            state.SetIterationTime(took[0].count());
        }
        const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
        const auto ns = [&](Seconds total) { return total.count() * 1e9 / n; };
        const auto over_zmq = [&](Seconds total) { return totals[0].count() > 0 ? total / totals[0] : 0.0; };
        state.counters["qor_receipt_ns"] = ns(totals[1]);
        state.counters["qor_receipt_over_zmq"] = over_zmq(totals[1]);
        state.counters["qor_plain_ns"] = ns(totals[2]);
        state.counters["qor_plain_over_zmq"] = over_zmq(totals[2]);
    });
}

}  // namespace

void register_zmq_baseline_benchmarks(const BenchOptions& options) {
    benchmark::RegisterBenchmark("zmq_socket_per_message_paired", BM_zmq_socket_per_message_paired)
        ->Arg(200)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(options.smoke ? 1 : 1000);
}

}  // namespace qor::bench

#else

namespace qor::bench {

void register_zmq_baseline_benchmarks(const BenchOptions&) {
    benchmark::RegisterBenchmark("zmq_socket_per_message_paired", [](benchmark::State& state) {
        state.SkipWithError("built without libzmq: run scripts/install-deps bench and configure again");
        for (auto _ : state) {
        }
    });
}

}  // namespace qor::bench

#endif
