// Makes the sync offer to the agent OWL from a process of its own, as an agent's tooling
// would: render_sync_prompt OWL. Exits 0 when the envelope was delivered, 1 when the offer was
// not due, 2 on misuse, 3 when the library raised an error.
#include <exception>
#include <iostream>

#include <qor/sync_prompt.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    try {
        return qor::render_sync_prompt(argv[1]) == qor::SyncPromptOutcome::Delivered ? 0 : 1;
    } catch (const std::exception& error) {
        std::cerr << "render_prompt_helper: " << error.what() << '\n';
        return 3;
    }
}
