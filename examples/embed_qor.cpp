// A small program that embeds qor: it queues a message straight into an agent's spool,
// delivers another through the router (live when the agent is registered and listening,
// otherwise into the spool as well) and makes the sync offer when it is due.
//
//     embed_qor [OWL_ID]     the agent, "example-owl" by default
//
// The home is QOR_HOME when set, else the platform's default. Exit status: 0 when every step
// went through, 1 on a failure (named on standard error), 2 for a wrong command line.
#include <qor/qor.h>

#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc > 2) {
        std::cerr << "usage: embed_qor [OWL_ID]\n";
        return 2;
    }
    const std::string owl = argc == 2 ? argv[1] : "example-owl";
    constexpr const char* SENDER = "embed-example";
    try {
        std::cout << "qor " << QOR_VERSION_STRING << ", home " << qor::home_dir().string() << '\n';

        // The spool answers with a value: success, or the refusal of an unsafe id, SQLite's
        // error or the file system's.
        const qor::StoreResult<> queued = qor::spool_enqueue(owl, SENDER, "queued straight into the spool");
        if (!queued) {
            std::cerr << "embed_qor: cannot queue a message for " << owl << ": " << queued.error().describe() << '\n';
            return 1;
        }
        // The perch paths refuse an unsafe id the same way; this one was taken above.
        const qor::PerchPathResult perch = qor::perch_dir_for(owl);
        if (perch) std::cout << "queued a message in " << perch.value().string() << '\n';

        // The router absorbs registry and connection failures (they only turn a live delivery
        // into a spooled one); its reporting form says which way the message went and why, or
        // why the spool refused it. deliver_message is the same without the answer.
        const qor::Result<qor::DeliveryReport, qor::DeliveryFailure> delivered =
            qor::deliver_message_reporting(owl, SENDER, "handed to the router");
        if (!delivered) {
            std::cerr << "embed_qor: cannot deliver to " << owl << ": " << delivered.error().describe() << '\n';
            return 1;
        }
        std::cout << "delivered a message: " << qor::to_string(delivered.value().route) << " ("
                  << qor::to_string(delivered.value().reason) << ")\n";

        // The offer is made when the stored state asks for it and gh is installed.
        const qor::SyncPromptOutcome offer = qor::render_sync_prompt(owl);
        std::cout << "sync offer: " << offer << " (state " << qor::sync_state_text(qor::load_sync_settings().state)
                  << ")\n";
    } catch (const qor::FatalError& error) {
        // No usable home, a directory that cannot be created, a clock before 1970.
        std::cerr << "embed_qor: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
