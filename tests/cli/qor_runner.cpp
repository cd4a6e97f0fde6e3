/*
 * Runs qor to its end through BackgroundRun; a child that fails to start yields status -1 and
 * empty output.
 */
#include "cli/qor_runner.h"

#include "cli/background_run.h"

namespace qor::test {

QorRun run_qor(const std::vector<std::string>& args, const Environment& env, std::string_view input,
               std::chrono::seconds limit) {
    BackgroundRun qor(QOR_CLI_PATH, args, env, input);
    if (!qor.started()) return {};
    return qor.wait(limit);
}

}  // namespace qor::test
