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
std::string without_symbolizer_lines(std::string err);

QorRun run_qor(const std::vector<std::string>& args, const Environment& env, std::string_view input = {},
               std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace qor::test
