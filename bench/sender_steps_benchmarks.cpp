// The qor sender's live road taken apart, each step on its own beside the floor of the same
// step where it has one: the home and perch checks, the registry row (with its registration)
// against the raw registry read, the listener's mark, the connect against a plain blocking
// connect, and the owner look-up of the listening socket. Where the time of a live send goes
// that its floor does not spend.
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <qor/agent_listener.h>

#include "bench_support.h"
#include "common/owlery_places.h"
#include "common/protocol_receipt.h"
#include "common/registry_internal.h"
#include "delivery/socket_address.h"
#include "live_setup.h"
#include "platform/platform.h"
#include "platform/socket_owner.h"
#include "platform/tcp.h"
#include "raw_checks.h"
#include "raw_send.h"
#include "raw_sqlite.h"

namespace qor::bench {
namespace {

constexpr std::string_view OWL = BENCH_OWL;

ListenerOptions quick_close() {
    ListenerOptions options;
    options.close_grace = std::chrono::seconds(2);
    return options;
}

// One step, repeated: ours and, where there is one, the floor in turns.
template <class Ours, class Floor>
void steps(benchmark::State& state, Ours&& ours, Floor&& floor) {
    run_in_turns(state, std::forward<Ours>(ours), std::forward<Floor>(floor));
}

void BM_sender_steps(benchmark::State& state) {
    guarded(state, [&] {
        BenchHome home;
        ListenerResult<Inbox> inbox = Inbox::open(OWL, quick_close());
        if (!inbox) throw std::runtime_error("cannot open the inbox: " + inbox.error().describe());
        const std::string registry = (home.owlery() / ".registry").string();
        const std::string address_text = inbox.value().address();
        const auto address = parse_live_address(address_text);
        if (!address) throw std::runtime_error("unparsable address");
        std::string address_read;
        const std::filesystem::path perch_dir = home.owlery() / std::string(OWL);
        const std::vector<std::filesystem::path> places = {
            home.path(), home.path() / "settings.json", home.owlery(),          home.owlery() / ".registry",
            perch_dir,   perch_dir / "spool.db",        perch_dir / ".listener"};
        const std::string mark = (perch_dir / ".listener").string();
        switch (state.range(0)) {
            case 0:  // the home and the perch, checked as a live send checks them, beside lstat of each
                steps(
                    state,
                    [&]() -> std::string {
                        const Home resolved = Home::resolve();
                        resolved.create_owlery();
                        return perch_or_refusal(resolved, OWL, HomeChecks::PerchOnly) ? std::string() : "refused";
                    },
                    [&]() -> std::string { return raw_places_ours(places) ? std::string() : "not ours"; });
                break;
            case 1:  // the registry row with its registration, beside the raw read of the address
                steps(
                    state,
                    [&]() -> std::string {
                        return lookup_for_delivery(OWL, home.owlery()) ? std::string() : "lookup failed";
                    },
                    [&]() -> std::string {
                        std::int64_t pid = 0;
                        std::string started;
                        return raw_registry_row(registry.c_str(), OWL, &address_read, &pid, &started) == SQLITE_OK
                                   ? std::string()
                                   : "raw";
                    });
                break;
            case 2: {  // the listener's mark, read and parsed
                const Home resolved = Home::resolve();
                const auto perch = perch_or_refusal(resolved, OWL);
                steps(
                    state,
                    [&]() -> std::string {
                        auto file = platform::ReadableFile::open(perch->listener_mark_file());
                        if (!file) return "no mark";
                        auto text = file->read_all();
                        return text && parse_listener_mark(text.value()) ? std::string() : "bad mark";
                    },
                    [&]() -> std::string {
                        std::string text;
                        return raw_read_small_file(mark.c_str(), &text) ? std::string() : "no mark";
                    });
                break;
            }
            case 3:  // connect and close, beside a blocking connect and close
                steps(
                    state,
                    [&]() -> std::string {
                        auto connection = platform::TcpConnection::connect(address.value(), std::chrono::seconds(2));
                        return connection ? std::string() : "connect failed";
                    },
                    [&]() -> std::string {
                        return raw_connect(address.value().port).valid() ? std::string() : "raw connect failed";
                    });
                break;
            case 4:  // connect, the listener's owner, close, beside a blocking connect and close
                steps(
                    state,
                    [&]() -> std::string {
                        auto connection = platform::TcpConnection::connect(address.value(), std::chrono::seconds(2));
                        if (!connection) return "connect failed";
                        return platform::SocketOwners().of_listener(connection.value()).owner ==
                                       platform::SocketOwner::Ours
                                   ? std::string()
                                   : "not ours";
                    },
                    [&]() -> std::string {
                        const test::SocketFd fd = raw_connect(address.value().port);
                        if (!fd.valid()) return "raw connect failed";
                        return RawSocketOwners().listener_is_foreign(address.value().port) ? "foreign" : std::string();
                    });
                break;
            case 5: {  // as 4 with one look-up socket for every connection
                platform::SocketOwners owners;
                steps(
                    state,
                    [&]() -> std::string {
                        auto connection = platform::TcpConnection::connect(address.value(), std::chrono::seconds(2));
                        if (!connection) return "connect failed";
                        return owners.of_listener(connection.value()).owner == platform::SocketOwner::Ours
                                   ? std::string()
                                   : "not ours";
                    },
                    [&]() -> std::string {
                        return raw_connect(address.value().port).valid() ? std::string() : "raw connect failed";
                    });
                break;
            }
        }
    });
}

}  // namespace

void register_sender_steps_benchmarks(const BenchOptions& options) {
    benchmark::RegisterBenchmark("sender_steps", BM_sender_steps)
        ->ArgName("step")
        ->DenseRange(0, 5)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(options.smoke ? 1 : 2000);
}

}  // namespace qor::bench
