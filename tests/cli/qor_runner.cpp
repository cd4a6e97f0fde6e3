#include "cli/qor_runner.h"

#include "cli/background_run.h"

namespace qor::test {

std::string without_symbolizer_lines(std::string err) {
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

QorRun run_qor(const std::vector<std::string>& args, const Environment& env, std::string_view input,
               std::chrono::seconds limit) {
    BackgroundRun qor(QOR_CLI_PATH, args, env, input);
    if (!qor.started()) return {};
    return qor.wait(limit);
}

}  // namespace qor::test
