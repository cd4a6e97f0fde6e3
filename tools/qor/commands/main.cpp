// The qor executable: see and steer the agents' mailbox from a shell.
#include <iostream>
#include <string>
#include <vector>

#include "commands/command_line.h"
#include "inspection/home_inspection.h"
#include "process/program_start.h"

int main(int argc, char** argv) {
    const qor::platform::Utf8StandardStreams streams;
    qor::cli::use_binary_standard_streams();
    const auto arguments = qor::cli::program_arguments(argc, argv);
    if (!arguments) {
        std::cerr << "qor: " << arguments.error() << "\n";
        return 2;
    }
    std::vector<const char*> pointers;
    for (const std::string& argument : *arguments) pointers.push_back(argument.c_str());
    const int status = qor::cli::run_command_line(static_cast<int>(pointers.size()), pointers.data(), std::cin,
                                                  std::cout, std::cerr);
    std::cout.flush();
    // Output that did not reach its reader (a full disk, a closed pipe) is a failure.
    if (!std::cout) {
        std::cerr << "qor: cannot write to standard output\n";
        return status == 0 ? 1 : status;
    }
    return status;
}
