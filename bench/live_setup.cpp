/*
 * Registers a sink in this process as one agent's live address, so a send to that agent ends here
 * and the sink's byte count shows whether the whole frame came.
 */
#include "live_setup.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <qor/spool.h>

#include "platform/platform.h"
#include "raw_sqlite.h"

namespace qor::bench {

std::uint16_t port_of_address(const std::string& address) {
    // Searching from the right skips the colons inside "[::1]:4000" and leaves "4000".
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

std::string body_of_size(std::size_t size) {
    const std::string unit = kib_body();
    std::string body;
    body.reserve(size);
    while (body.size() < size) body.append(unit, 0, std::min(unit.size(), size - body.size()));
    return body;
}

// frame holds a view into body, so body must be declared first and stay unchanged.
LiveSetup::LiveSetup(std::size_t body_size) : body(body_of_size(body_size)), frame(frame_parts(BENCH_SENDER, body)) {
    if (auto made = platform::create_directories(home.owlery()); !made)
        throw std::runtime_error("mkdir: " + made.error().message());
    register_agent((home.owlery() / ".registry").string(), BENCH_OWL, sink.address_text(), platform::current_pid());
}

bool LiveSetup::arrived(std::uint64_t n) {
    const auto bytes = sink.wait_finished(n, std::chrono::seconds(30));
    // The count belongs to the last finished connection, so check before starting another.
    return bytes && *bytes == frame.size();
}

std::filesystem::path LiveSetup::spool_path() const {
    return home.owlery() / std::string(BENCH_OWL) / std::string(SPOOL_FILE_NAME);
}

}  // namespace qor::bench
