/*
 * Copies the arguments into owned strings and leaves the standard streams as they are.
 */
#include "process/program_start.h"

namespace qor::cli {

void use_binary_standard_streams() noexcept {}

Result<std::vector<std::string>, std::string> program_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace qor::cli
