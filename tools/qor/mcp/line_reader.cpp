#include "mcp/line_reader.h"

#include "mcp/binary_stdio.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace qor::cli {
namespace {

// Input held for the loop at most: the reader waits while more is queued.
constexpr std::size_t MOST_QUEUED_BYTES = 2 * LONGEST_LINE;
constexpr std::size_t CHUNK = 64 * 1024;

}  // namespace

struct LineReader::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<InputLine> lines;
    std::size_t queued_bytes = 0;
    bool ended = false;
    bool finished = false;  // the thread has left its loop
    std::function<void()> wake;
    std::thread thread;

    void push(InputLine line) {
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return queued_bytes < MOST_QUEUED_BYTES; });
            queued_bytes += line.text.size();
            lines.push_back(std::move(line));
            // Under the lock, so that the destructor's swap of wake cannot meet a call of it.
            wake();
        }
        changed.notify_all();
    }

    void run() {
        std::string line;
        bool too_long = false;
        std::string chunk(CHUNK, '\0');
        for (;;) {
            const std::size_t got = read_some_input(chunk.data(), chunk.size());
            if (got == 0) break;
            std::string_view rest(chunk.data(), got);
            while (!rest.empty()) {
                const std::size_t end = rest.find('\n');
                const std::string_view piece = rest.substr(0, end);
                if (!too_long && line.size() + piece.size() > LONGEST_LINE) {
                    too_long = true;
                    std::string().swap(line);
                }
                if (!too_long) line.append(piece);
                if (end == std::string_view::npos) break;
                rest.remove_prefix(end + 1);
                if (!too_long && !line.empty() && line.back() == '\r') line.pop_back();
                // Blank lines between messages are no messages.
                if (too_long || !line.empty()) push(InputLine{std::exchange(line, {}), too_long});
                too_long = false;
            }
        }
        // A last message without its line feed still counts.
        if (too_long || !line.empty()) push(InputLine{std::move(line), too_long});
        {
            std::lock_guard lock(mutex);
            ended = true;
            finished = true;
            wake();
        }
        changed.notify_all();
    }
};

LineReader::LineReader(std::function<void()> wake) : shared_(std::make_shared<Shared>()) {
    shared_->wake = std::move(wake);
    shared_->thread = std::thread([shared = shared_] { shared->run(); });
}

LineReader::~LineReader() {
    bool finished = false;
    {
        std::lock_guard lock(shared_->mutex);
        finished = shared_->finished;
        // From now on the thread wakes nobody: the loop that it woke is gone.
        shared_->wake = [] {};
        // And it never waits for room again.
        shared_->queued_bytes = 0;
        shared_->lines.clear();
    }
    shared_->changed.notify_all();
    if (finished) shared_->thread.join();
    else shared_->thread.detach();
}

std::vector<InputLine> LineReader::take() {
    std::vector<InputLine> lines;
    {
        std::lock_guard lock(shared_->mutex);
        lines.swap(shared_->lines);
        shared_->queued_bytes = 0;
    }
    shared_->changed.notify_all();
    return lines;
}

bool LineReader::ended() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->ended && shared_->lines.empty();
}

void LineReader::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait_for(lock, timeout, [&] { return shared_->ended || !shared_->lines.empty(); });
}

}  // namespace qor::cli
