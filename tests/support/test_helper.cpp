// The child program of the tests that need a process of their own, on every platform:
//   exit CODE                    ends at once with CODE
//   write enqueue PERCH WRITER COUNT GO_FILE REPORT_FILE
//   write deliver OWL_ID WRITER COUNT GO_FILE REPORT_FILE
//                                one writer of the concurrency proofs: waits until GO_FILE
//                                exists (so that all writers start together), then enqueues
//                                COUNT messages into the spool of PERCH, or delivers them to
//                                OWL_ID in the home QOR_HOME names, and writes its report to
//                                REPORT_FILE; 0 when nothing failed, WRITER_FAILED otherwise
// Misuse ends with MISUSE, a GO_FILE that never comes with BARRIER_TIMED_OUT, an exception
// out of the store with WRITER_CRASHED. Arguments are
// taken as UTF-8 (the tests pass ASCII paths).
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

int write(std::string_view store, std::string_view target, int writer, int count, const fs::path& go,
          const fs::path& report_file) {
    qor::test::Send send;
    if (store == "enqueue") {
        send = qor::test::enqueue_to(path_from_utf8(target));
    } else if (store == "deliver") {
        send = qor::test::deliver_to(std::string(target));
    } else {
        return MISUSE;
    }
    if (!wait_for_file(go)) return BARRIER_TIMED_OUT;
    const qor::test::WriterReport report = qor::test::run_writer(send, writer, count);
    std::ofstream(report_file, std::ios::binary | std::ios::trunc) << report.text();
    return report.failures == 0 ? 0 : WRITER_FAILED;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    int writer = 0;
    int count = 0;
    try {
        if (command == "exit" && argc == 3) return std::stoi(argv[2]);
        if (command != "write" || argc != 8) return MISUSE;
        writer = std::stoi(argv[4]);
        count = std::stoi(argv[5]);
    } catch (const std::exception&) {
        return MISUSE;  // a number that is none
    }
    try {
        return write(argv[2], argv[3], writer, count, path_from_utf8(argv[6]), path_from_utf8(argv[7]));
    } catch (...) {
        return WRITER_CRASHED;
    }
}
