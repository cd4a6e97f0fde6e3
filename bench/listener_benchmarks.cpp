// Live messages received per second: AgentListener::receive beside a raw accept-and-read
// loop on a blocking socket, both fed the same frames by the same sender thread (connect, one
// gathered write, close per frame), in turns, for 200-byte and 64 KiB bodies.
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <qor/agent_listener.h>

#include "bench_support.h"
#include "live_setup.h"
#include "raw_send.h"

namespace qor::bench {
namespace {

// Frames received per timed turn: enough that the hand-over to the sender thread is small
// beside them.
constexpr int FRAMES_PER_TURN = 16;

// Sends count frames to a port on its own thread, each on a connection of its own, when asked.
class FrameSender {
public:
    explicit FrameSender(const FrameParts& frame) : frame_(frame), thread_([this] { run(); }) {}
    FrameSender(const FrameSender&) = delete;
    FrameSender& operator=(const FrameSender&) = delete;
    ~FrameSender() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    void start(std::uint16_t port, int count) {
        std::lock_guard lock(mutex_);
        port_ = port;
        left_ = count;
        error_ = 0;
        changed_.notify_all();
    }

    // Waits until the frames asked for are sent; the errno of the first failure, or 0.
    int finish() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return left_ == 0; });
        return error_;
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return stop_ || left_ > 0; });
            if (stop_) return;
            const std::uint16_t port = port_;
            const int count = left_;
            lock.unlock();
            int error = 0;
            for (int i = 0; i < count && error == 0; ++i) error = raw_send(port, frame_);
            lock.lock();
            error_ = error;
            left_ = 0;
            changed_.notify_all();
        }
    }

    const FrameParts& frame_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    std::uint16_t port_ = 0;
    int left_ = 0;
    int error_ = 0;
    std::thread thread_;
};

void BM_listener_receive_paired(benchmark::State& state) {
    guarded(state, [&] {
        BenchHome home;
        const std::string body = body_of_size(static_cast<std::size_t>(state.range(0)));
        const FrameParts frame = frame_parts(BENCH_SENDER, body);
        ListenerOptions options;
        options.close_grace = std::chrono::seconds(2);
        ListenerResult<AgentListener> opened = AgentListener::open(BENCH_OWL, options);
        if (!opened) throw std::runtime_error("cannot open the listener: " + opened.error().describe());
        AgentListener& listener = opened.value();
        const std::uint16_t listener_port = port_of_address(listener.address());
        RawReceiver raw;
        FrameSender sender(frame);

        const auto turn = [&](std::uint16_t port, auto&& receive_one) -> std::string {
            sender.start(port, FRAMES_PER_TURN);
            std::string failure;
            for (int i = 0; i < FRAMES_PER_TURN && failure.empty(); ++i) failure = receive_one();
            if (const int error = sender.finish(); error != 0 && failure.empty()) failure = std::strerror(error);
            return failure;
        };
        const auto ours = [&] {
            return turn(listener_port, [&]() -> std::string {
                ListenerResult<std::optional<LiveMessage>> message = listener.receive(std::chrono::seconds(10));
                if (!message) return message.error().describe();
                if (!message.value() || message.value()->body.size() != body.size())
                    return "the listener did not receive the whole message";
                return {};
            });
        };
        const auto floor = [&] {
            return turn(raw.port(), [&]() -> std::string {
                return raw.receive().size() == frame.size() - 4 ? std::string() : "the raw loop did not read the frame";
            });
        };
        if (const std::string warm = ours(); !warm.empty()) {
            state.SkipWithError(warm.c_str());
            return;
        }
        run_in_turns(state, ours, floor);
        state.SetItemsProcessed(state.iterations() * FRAMES_PER_TURN);
        // Messages per second, ours over the floor's: the inverse of the time ratio.
        const double time_ratio = state.counters["ratio"];
        state.counters["rate_ratio"] = time_ratio > 0 ? 1.0 / time_ratio : 0.0;
        state.counters["frame_bytes"] = static_cast<double>(frame.size());
        state.counters["frames_per_turn"] = FRAMES_PER_TURN;
    });
}

}  // namespace

void register_listener_benchmarks(const BenchOptions& options) {
    benchmark::RegisterBenchmark("listener_receive_paired", BM_listener_receive_paired)
        ->Arg(200)
        ->Arg(64 * 1024)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(options.smoke ? 1 : 300);
}

}  // namespace qor::bench
