// The qor executable: see and steer the agents' mailbox from a shell.
#include <iostream>

#include "command_line.h"

int main(int argc, char** argv) {
    const int status = qor::cli::run_command_line(argc, argv, std::cin, std::cout, std::cerr);
    std::cout.flush();
    // Output that did not reach its reader (a full disk, a closed pipe) is a failure.
    if (!std::cout) {
        std::cerr << "qor: cannot write to standard output\n";
        return status == 0 ? 1 : status;
    }
    return status;
}
