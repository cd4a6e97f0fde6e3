// The reader at the end of a pipe from `qor listen --json --manual-ack OWL`, for the chaos
// proof, as a reader that must lose nothing is written: each line it reads is appended whole to
// OUT (one write), and only then is its message acked in the spool of OWL (the home QOR_HOME
// names). Killed between the two, the message is written and still waiting, so the next
// listener hands it out again: a duplicate, never a loss.
//
//     chaos_reader OWL OUT PID_FILE
//
// Leaves its pid in PID_FILE first, so that the proof can kill it. Ends at the end of its
// input: 0, or 1 when a write or an ack failed, 2 on misuse.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include <qor/spool.h>

namespace {

// Writes all of text to fd; false when a write fails.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t wrote = ::write(fd, text.data(), text.size());
        if (wrote <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

// PID_FILE holds the pid whole once it is there: written aside, then renamed.
bool publish_pid(const std::string& pid_file) {
    const std::string aside = pid_file + ".tmp";
    const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool wrote = write_all(fd, std::to_string(::getpid()));
    ::close(fd);
    return wrote && std::rename(aside.c_str(), pid_file.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string owl = argv[1];
    if (!publish_pid(argv[3])) return 1;
    const int out = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0) return 1;
    try {
        for (std::string line; std::getline(std::cin, line);) {
            if (!write_all(out, line + '\n')) return 1;
            const nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
            if (message.is_discarded() || !message.contains("id") || !message["id"].is_number_integer()) continue;
            const std::int64_t id = message["id"].get<std::int64_t>();
            if (!qor::spool_ack(owl, std::span<const std::int64_t>(&id, 1))) return 1;
        }
    } catch (const std::exception& error) {
        std::cerr << "chaos_reader: " << error.what() << '\n';
        return 1;
    }
    ::close(out);
    return 0;
}
