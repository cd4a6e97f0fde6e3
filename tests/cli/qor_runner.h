// Runs the built qor executable as a child process: arguments, a whole environment of the
// test's choosing and standard input given, standard output and error captured, the exit
// status decoded. Every run is bounded in time; one that overruns is killed and fails the
// test.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qor::test {

struct QorRun {
    int status = -1;  // the exit code, or 128 + signal
    std::string out;
    std::string err;
};

using Environment = std::map<std::string, std::string>;

// err without the lines a sanitizer's symbolizer adds when it looks up a frame it cannot read
// ("LLVMSymbolizer: error reading file: ..."): they are the test build's, never qor's.
inline std::string without_symbolizer_lines(const std::string& err) {
    constexpr std::string_view NOISE = "LLVMSymbolizer: ";
    std::string kept;
    std::size_t at = 0;
    while (at < err.size()) {
        std::size_t end = err.find('\n', at);
        end = end == std::string::npos ? err.size() : end + 1;
        const std::string_view line(err.data() + at, end - at);
        if (line.substr(0, NOISE.size()) != NOISE) kept.append(line);
        at = end;
    }
    return kept;
}

QorRun run_qor(const std::vector<std::string>& args, const Environment& env, std::string_view input = {},
               std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace qor::test
