// The child program of the tests that need a process of their own, on every platform:
//   exit CODE      ends at once with CODE
//   write enqueue PERCH WRITER MESSAGES BATCHES DIR
//   write deliver OWL_ID WRITER MESSAGES BATCHES DIR
//                  one writer of the concurrency proofs (see support/concurrent_writer.h):
//                  enqueues its MESSAGES into the spool of PERCH, or delivers them to OWL_ID
//                  in the home QOR_HOME names, in BATCHES batches, each when its go file
//                  appears in DIR, and leaves a report per batch there; 0 when nothing failed,
//                  WRITER_FAILED otherwise
// Misuse ends with MISUSE, a go file that never comes with BARRIER_TIMED_OUT, an exception
// out of the store with WRITER_CRASHED. Arguments are taken as UTF-8 (the tests pass ASCII
// paths).
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "support/concurrent_writer.h"

namespace {

namespace fs = std::filesystem;

constexpr int WRITER_FAILED = 1;
constexpr int MISUSE = 2;
constexpr int BARRIER_TIMED_OUT = 3;
constexpr int WRITER_CRASHED = 4;
constexpr auto BARRIER_LIMIT = std::chrono::minutes(2);

fs::path path_from_utf8(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

bool wait_for_file(const fs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + BARRIER_LIMIT;
    std::error_code error;
    while (!fs::exists(path, error)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Writes text to path in one step: a reader that finds the file finds all of it.
void publish(const fs::path& path, const std::string& text) {
    const fs::path temporary = path.string() + ".tmp";
    std::ofstream(temporary, std::ios::binary | std::ios::trunc) << text;
    fs::rename(temporary, path);
}

int write(std::string_view store, std::string_view target, int writer, int messages, int batches, const fs::path& dir) {
    qor::test::Send send;
    if (store == "enqueue") {
        send = qor::test::enqueue_to(path_from_utf8(target));
    } else if (store == "deliver") {
        send = qor::test::deliver_to(std::string(target));
    } else {
        return MISUSE;
    }
    if (batches < 1) return MISUSE;
    bool failed = false;
    for (int batch = 0; batch < batches; ++batch) {
        if (!wait_for_file(dir / qor::test::go_file_name(batch))) return BARRIER_TIMED_OUT;
        const qor::test::WriterReport report = qor::test::run_writer(send, writer,
                                                                     qor::test::batch_start(batch, batches, messages),
                                                                     qor::test::batch_start(batch + 1, batches,
                                                                                            messages));
        publish(dir / qor::test::report_file_name(writer, batch), report.text());
        failed = failed || report.failures != 0;
    }
    return failed ? WRITER_FAILED : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    int writer = 0;
    int messages = 0;
    int batches = 0;
    try {
        if (command == "exit" && argc == 3) return std::stoi(argv[2]);
        if (command != "write" || argc != 8) return MISUSE;
        writer = std::stoi(argv[4]);
        messages = std::stoi(argv[5]);
        batches = std::stoi(argv[6]);
    } catch (const std::exception&) {
        return MISUSE;  // a number that is none
    }
    try {
        return write(argv[2], argv[3], writer, messages, batches, path_from_utf8(argv[7]));
    } catch (...) {
        return WRITER_CRASHED;
    }
}
