// One writer of the concurrency proofs: it hands numbered messages to a store one at a time
// and counts what was refused. The same code runs on a thread of the test and in the helper
// program qor_test_helper, which the process variants start many times at once.
//
// A writer process sends its messages in batches, each when the test says go: it waits for
// the file go-<batch> in its work directory, sends its share of the batch and leaves its
// report in report-<writer>-<batch>.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include <qor/delivery.h>

#include "common/spool_internal.h"

namespace qor::test {

inline std::string writer_sender(int writer) { return "writer-" + std::to_string(writer); }
inline std::string writer_body(int writer, int sequence) {
    return "writer " + std::to_string(writer) + " message " + std::to_string(sequence);
}

// The outcome of one writer: how many sends failed and the first few failures.
struct WriterReport {
    int failures = 0;
    std::string first_errors;

    // As a writer process leaves it in its report file.
    std::string text() const { return std::to_string(failures) + " failed\n" + first_errors; }
};

inline std::string go_file_name(int batch) { return "go-" + std::to_string(batch); }
inline std::string report_file_name(int writer, int batch) {
    return "report-" + std::to_string(writer) + "-" + std::to_string(batch);
}

// The messages [first, end) of batch out of batches, of messages in all.
inline int batch_start(int batch, int batches, int messages) { return messages * batch / batches; }

// Hands one message of a writer to the store under test; false with error set when it was
// refused. The router reports nothing, so its losses show only in the row count.
using Send = std::function<bool(int writer, int sequence, std::string& error)>;

inline Send enqueue_to(std::filesystem::path perch) {
    return [perch = std::move(perch)](int writer, int sequence, std::string& error) {
        const StoreResult<> result = spool_enqueue_at(perch, writer_sender(writer), writer_body(writer, sequence));
        if (!result) error = result.error().describe();
        return result.has_value();
    };
}

inline Send deliver_to(std::string owl_id) {
    return [owl_id = std::move(owl_id)](int writer, int sequence, std::string&) {
        deliver_message(owl_id, writer_sender(writer), writer_body(writer, sequence));
        return true;
    };
}

// Sends the messages first to end - 1 of writer.
inline WriterReport run_writer(const Send& send, int writer, int first, int end) {
    WriterReport report;
    for (int sequence = first; sequence < end; ++sequence) {
        std::string error;
        if (send(writer, sequence, error)) continue;
        if (++report.failures <= 3) report.first_errors += error + "\n";
    }
    return report;
}

}  // namespace qor::test
