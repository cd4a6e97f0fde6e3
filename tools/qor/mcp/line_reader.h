// Standard input read on a thread of its own, cut into lines, so that the server's loop can
// wait for the inbox and for input at once: each line (or the end of input) is queued and
// wakes the loop through the callback given.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qor::cli {

// Longer lines are not kept: the loop is told one came, and answers it as an invalid message.
inline constexpr std::size_t LONGEST_LINE = 160 * 1024 * 1024;

struct InputLine {
    std::string text;       // without its line feed (and a carriage return before it)
    bool too_long = false;  // longer than LONGEST_LINE: text is empty
};

class LineReader {
public:
    // Starts reading standard input; wake is called (on the reading thread) after each line and at the end.
    explicit LineReader(std::function<void()> wake);
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;
    // Joins the thread when input has ended; else leaves it blocked in its read, which only the
    // process's end can stop, holding nothing of this object's.
    ~LineReader();

    // The lines queued since the last call, oldest first.
    std::vector<InputLine> take();
    // True once input has ended (or failed) and every line was taken.
    bool ended() const;
    // Waits up to timeout for a line or the end.
    void wait_for(std::chrono::milliseconds timeout) const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace qor::cli
