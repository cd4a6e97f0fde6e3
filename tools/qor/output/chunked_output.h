// The output of a long listing, gathered and written a chunk at a time: one write of many rows
// costs far less than a write of each. The first row goes out at once, so that a reader sees
// the listing start without waiting for a chunk to fill, and what is left goes out when the
// listing ends or stops (also when it stops for an error, before the error is reported).
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

namespace qor::cli {

class ChunkedOutput {
public:
    explicit ChunkedOutput(std::ostream& out) : out_(out) {}
    ChunkedOutput(const ChunkedOutput&) = delete;
    ChunkedOutput& operator=(const ChunkedOutput&) = delete;
    ~ChunkedOutput() { write_all(); }

    // Where the rows are appended.
    std::string& text() noexcept { return text_; }

    // Called after each row: writes and flushes the first row, and the rows gathered since
    // once they fill a chunk.
    void row_done();

    // Writes everything gathered; write_all flushes the stream too.
    void write_gathered();
    void write_all();

private:
    static constexpr std::size_t CHUNK_BYTES = 64 * 1024;

    std::ostream& out_;
    std::string text_;
    bool first_written_ = false;
};

}  // namespace qor::cli
