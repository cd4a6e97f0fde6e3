/*
 * Gathers rows in one string and hands it to the stream when a chunk is full; only write_all also
 * flushes.
 */
#include "output/chunked_output.h"

namespace qor::cli {

void ChunkedOutput::row_done() {
    if (!first_written_) {
        first_written_ = true;
        write_all();
        // Room for the row that crosses the 65536-byte mark.
        text_.reserve(CHUNK_BYTES + CHUNK_BYTES / 4);
        return;
    }
    if (text_.size() >= CHUNK_BYTES) write_gathered();
}

void ChunkedOutput::write_all() {
    write_gathered();
    out_.flush();
}

void ChunkedOutput::write_gathered() {
    if (text_.empty()) return;
    out_.write(text_.data(), static_cast<std::streamsize>(text_.size()));
    text_.clear();
}

}  // namespace qor::cli
