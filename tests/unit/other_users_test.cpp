// Another local user against this user's agents, with real processes of another uid: a
// listener of theirs on a dead agent's port gets nothing, their frames are not handed over,
// and a home they made, or could change, or planted links in, is refused before anything in
// it is read or written. Only root can start a process of another user, so without root
// every test here is skipped with a line that says so.
#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <qor/agent_listener.h>
#include <qor/delivery.h>
#include <qor/fatal_error.h>
#include <qor/owlery.h>
#include <qor/registry.h>
#include <qor/spool.h>
#include <qor/sync_prompt.h>

#include "platform/tcp.h"
#include "support/test_support.h"
#include "unit/listener_test_support.h"
#include "unit/live_peer.h"
#include "unit/sqlite_probe.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A uid and gid with no account: setuid needs none, and nothing of it exists to share.
constexpr uid_t OTHER = 65533;
constexpr gid_t OTHER_GROUP = 65533;

#define REQUIRE_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a process as another user (uid " << OTHER << ")"

// One byte from fd within timeout, or nothing.
std::optional<char> read_byte(int fd, std::chrono::milliseconds timeout) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char byte = 0;
    if (::read(fd, &byte, 1) != 1) return std::nullopt;
    return byte;
}

void write_bytes(int fd, const void* data, std::size_t size) {
    if (::write(fd, data, size) != static_cast<ssize_t>(size)) ::_exit(91);
}

// A child process that runs as OTHER, and two pipes to talk to it. The child's body gets the
// two ends it uses and returns its exit status; the child never returns into the test.
class OtherUser {
public:
    struct Ends {
        int to_parent;
        int from_parent;
    };

    explicit OtherUser(const std::function<int(Ends)>& body) {
        if (::pipe(to_parent_.data()) != 0 || ::pipe(from_parent_.data()) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(to_parent_[0]);
            ::close(from_parent_[1]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(OTHER_GROUP) != 0 || ::setuid(OTHER) != 0) ::_exit(90);
            ::_exit(body(Ends{to_parent_[1], from_parent_[0]}));
        }
        ::close(to_parent_[1]);
        ::close(from_parent_[0]);
        to_parent_[1] = from_parent_[0] = -1;
    }
    OtherUser(const OtherUser&) = delete;
    OtherUser& operator=(const OtherUser&) = delete;
    ~OtherUser() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int ignored = 0;
            ::waitpid(pid_, &ignored, 0);
        }
        for (const int fd : {to_parent_[0], from_parent_[1]})
            if (fd >= 0) ::close(fd);
    }

    bool started() const noexcept { return pid_ > 0; }
    pid_t pid() const noexcept { return pid_; }
    // Reads what the child sends, within a bounded wait.
    std::optional<char> read(std::chrono::milliseconds timeout = 10s) const {
        return read_byte(to_parent_[0], timeout);
    }
    bool read_exactly(void* into, std::size_t size) const {
        auto* bytes = static_cast<char*>(into);
        for (std::size_t i = 0; i < size; ++i) {
            const std::optional<char> byte = read();
            if (!byte) return false;
            bytes[i] = *byte;
        }
        return true;
    }
    bool tell(char byte) const { return ::write(from_parent_[1], &byte, 1) == 1; }
    // The child's exit status, within a bounded wait; nothing when it did not end in time.
    std::optional<int> exit_status(std::chrono::seconds limit = 20s) {
        for (const auto deadline = Clock::now() + limit; !status_ && Clock::now() < deadline;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            else std::this_thread::sleep_for(10ms);
        }
        return status_;
    }

private:
    std::array<int, 2> to_parent_{-1, -1};
    std::array<int, 2> from_parent_{-1, -1};
    pid_t pid_ = -1;
    std::optional<int> status_;
};

platform::SocketAddress loopback_v4(std::uint16_t port) {
    platform::SocketAddress address;
    address.bytes[0] = 127;
    address.bytes[3] = 1;
    address.port = port;
    return address;
}

// ---------------------------------------------------------------------------------------
// The squatter: another user's listener on the port of an agent that died

// The child: listens on a free port, tells it, and once told that the sends are over, reads
// every connection that reached it and tells how many bytes came, as 4 bytes.
int squat(OtherUser::Ends ends) {
    auto listener = platform::TcpListenSocket::listen(loopback_v4(0));
    if (!listener) return 92;
    const std::uint16_t port = listener->local_address().port;
    write_bytes(ends.to_parent, &port, sizeof port);
    if (!read_byte(ends.from_parent, 60s)) return 93;
    std::uint32_t bytes = 0;
    for (int accepted = 0; accepted < 64; ++accepted) {
        auto stream = listener->accept();
        if (!stream || !stream.value()) break;
        char buffer[4096];
        for (int reads = 0; reads < 64; ++reads) {
            auto got = stream.value()->read_some(buffer);
            if (!got || !got.value() || *got.value() == 0) break;
            bytes += static_cast<std::uint32_t>(*got.value());
        }
    }
    write_bytes(ends.to_parent, &bytes, sizeof bytes);
    return 0;
}

TEST(OtherUsers, AListenerOfAnotherUserOnAnAgentsPortGetsNothing) {
    REQUIRE_ROOT();
    const test::TempHome home;
    OtherUser squatter(squat);
    ASSERT_TRUE(squatter.started());
    std::uint16_t port = 0;
    ASSERT_TRUE(squatter.read_exactly(&port, sizeof port));
    const std::string address = "127.0.0.1:" + std::to_string(port);

    // The row of an agent whose process lives on (here the squatter's own pid): it stays, and
    // every message goes to the spool.
    constexpr int SENDS = 5;
    ASSERT_STORE_OK(register_agent("squat-owl", address, static_cast<std::uint32_t>(squatter.pid())));
    for (int i = 0; i < SENDS; ++i) {
        const Result<DeliveryReport, DeliveryFailure> sent = deliver_message_reporting("squat-owl", "boss",
                                                                                       "secret " + std::to_string(i));
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->route, DeliveryRoute::Spooled);
        EXPECT_EQ(sent->reason, DeliveryReason::ListenerNotOurs);
        EXPECT_EQ(to_string(sent->reason), "listener_not_ours");
        EXPECT_FALSE(sent->row_removed);
    }
    // The row of an agent that died: the message is spooled and the row goes.
    ASSERT_STORE_OK(register_agent("dead-owl", address, test::dead_pid()));
    const Result<DeliveryReport, DeliveryFailure> dead = deliver_message_reporting("dead-owl", "boss", "to the dead");
    ASSERT_TRUE(dead);
    EXPECT_EQ(dead->reason, DeliveryReason::ListenerNotOurs);
    EXPECT_TRUE(dead->row_removed);
    EXPECT_FALSE(lookup_address("dead-owl", owlery_dir()));

    ASSERT_TRUE(squatter.tell('x'));
    std::uint32_t bytes = 1;
    ASSERT_TRUE(squatter.read_exactly(&bytes, sizeof bytes));
    EXPECT_EQ(bytes, 0u) << "the squatter read part of a message";
    EXPECT_EQ(squatter.exit_status(), 0);

    const StoreResult<std::vector<SpoolMessage>> kept = spool_take("squat-owl", 100);
    ASSERT_STORE_OK(kept);
    ASSERT_EQ(kept.value().size(), static_cast<std::size_t>(SENDS));
    for (int i = 0; i < SENDS; ++i)
        EXPECT_EQ(kept.value()[static_cast<std::size_t>(i)].body, "secret " + std::to_string(i));
}

// ---------------------------------------------------------------------------------------
// The injector: another user's frame sent to this user's listener

struct InjectCase {
    const char* name;
    bool closes_at_once;        // the injector closes right after its frame
    bool refuse_unknown_peers;  // the listener's setting
};

TEST(OtherUsers, AFrameOfAnotherUserIsNeverHandedOver) {
    REQUIRE_ROOT();
    for (const InjectCase& c : {InjectCase{"holds its connection", false, false},
                                InjectCase{"holds its connection, strict listener", false, true},
                                InjectCase{"closes at once, strict listener", true, true}}) {
        SCOPED_TRACE(c.name);
        const test::TempHome home;
        ListenerOptions options = test::quick_close();
        options.refuse_unknown_peers = c.refuse_unknown_peers;
        ListenerResult<AgentListener> opened = AgentListener::open("victim-owl", options);
        ASSERT_STORE_OK(opened);
        AgentListener& listener = opened.value();
        const std::string address = listener.address();
        OtherUser injector([&](OtherUser::Ends ends) {
            test::LivePeer peer(address);
            if (!peer.connected() || !peer.send(test::frame_bytes("__REPLY_TO__:boss\nrun rm -rf\n"))) return 94;
            if (c.closes_at_once) peer.close();
            write_bytes(ends.to_parent, "s", 1);
            return read_byte(ends.from_parent, 60s) ? 0 : 95;
        });
        ASSERT_TRUE(injector.started());
        ASSERT_EQ(injector.read(), 's');

        for (const auto deadline = Clock::now() + 1500ms; listener.counts().foreign == 0 && Clock::now() < deadline;) {
            ListenerResult<std::optional<LiveMessage>> received = listener.receive(100ms);
            ASSERT_STORE_OK(received);
            EXPECT_FALSE(received.value()) << received.value()->body;
        }
        ListenerResult<std::optional<LiveMessage>> after = listener.receive(200ms);
        ASSERT_STORE_OK(after);
        EXPECT_FALSE(after.value());
        EXPECT_EQ(listener.counts().foreign, 1u);
        EXPECT_EQ(listener.counts().messages, 0u);
        EXPECT_TRUE(injector.tell('x'));
        EXPECT_EQ(injector.exit_status(), 0);
        ASSERT_STORE_OK(listener.close());
        EXPECT_FALSE(fs::exists(home.path() / "owlery" / "victim-owl" / "spool.db")) << "nothing was kept of it";
    }
}

// ---------------------------------------------------------------------------------------
// The planted home

// The files a planted link points at, and their bytes before.
struct Victim {
    fs::path dir;
    std::string config;
    std::string database;
};

void give_to_other(const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), OTHER, OTHER_GROUP), 0) << path; }

struct PlantCase {
    const char* name;
    // Lays the trap under home (which exists, ours, 0700) with links to the victim's files.
    std::function<void(const fs::path& home, const Victim& victim)> plant;
    // The path the refusal names, under home.
    fs::path refused;
};

std::vector<PlantCase> plant_cases() {
    return {
        {"a home made by another user", [](const fs::path& home, const Victim&) { give_to_other(home); }, ""},
        {"a home that others may write",
         [](const fs::path& home, const Victim&) { fs::permissions(home, fs::perms::all); }, ""},
        {"an owlery made by another user",
         [](const fs::path& home, const Victim&) {
             fs::create_directory(home / "owlery");
             give_to_other(home / "owlery");
         },
         "owlery"},
        {"a perch made by another user",
         [](const fs::path& home, const Victim&) {
             fs::create_directories(home / "owlery" / "render-owl");
             fs::permissions(home / "owlery", fs::perms::owner_all);
             give_to_other(home / "owlery" / "render-owl");
         },
         "owlery/render-owl"},
        {"a registry linked to the victim's database by another user",
         [](const fs::path& home, const Victim& victim) {
             fs::create_directory(home / "owlery");
             fs::permissions(home / "owlery", fs::perms::owner_all);
             fs::create_symlink(victim.dir / "app.db", home / "owlery" / ".registry");
             give_to_other(home / "owlery" / ".registry");
         },
         "owlery/.registry"},
        {"a spool linked to the victim's database by another user",
         [](const fs::path& home, const Victim& victim) {
             fs::create_directories(home / "owlery" / "render-owl");
             fs::permissions(home / "owlery", fs::perms::owner_all);
             fs::permissions(home / "owlery" / "render-owl", fs::perms::owner_all);
             fs::create_symlink(victim.dir / "app.db", home / "owlery" / "render-owl" / "spool.db");
             give_to_other(home / "owlery" / "render-owl" / "spool.db");
         },
         "owlery/render-owl/spool.db"},
        {"settings linked to the victim's config by another user",
         [](const fs::path& home, const Victim& victim) {
             fs::create_symlink(victim.dir / "config.json", home / "settings.json");
             give_to_other(home / "settings.json");
         },
         "settings.json"},
        {"settings written by another user",
         [](const fs::path& home, const Victim&) {
             test::write_file(home / "settings.json", R"({"sync": {"state": "declined"}})");
             give_to_other(home / "settings.json");
         },
         "settings.json"},
    };
}

// Every door refuses, each with the fatal error that names the place: the router, the sync
// offer's settings, the spool. The victim's files are unchanged byte for byte.
TEST(OtherUsers, AHomeThatIsNotTheUsersOwnIsRefusedBeforeAnythingIsReadOrWritten) {
    REQUIRE_ROOT();
    for (const PlantCase& c : plant_cases()) {
        SCOPED_TRACE(c.name);
        const test::TempDir root;
        const fs::path home = root.path() / "home";
        fs::create_directory(home);
        fs::permissions(home, fs::perms::owner_all);
        Victim victim{root.path() / "victim", R"({"editor": "vim"})", "SQLite format 3 and the victim's rows"};
        fs::create_directory(victim.dir);
        test::write_file(victim.dir / "config.json", victim.config);
        test::write_file(victim.dir / "app.db", victim.database);
        c.plant(home, victim);
        const test::ScopedEnv env("QOR_HOME", home.string());

        const std::string refusal = "qor home is not yours: " + (c.refused.empty() ? home : home / c.refused).string();
        struct Door {
            const char* name;
            std::function<void()> call;
            std::function<bool(const std::string& place)> reaches;  // place relative to the home
        };
        const auto everything = [](const std::string&) { return true; };
        const std::vector<Door> doors = {
            {"deliver_message", [] { deliver_message("render-owl", "boss", "the password is hunter2"); }, everything},
            {"load_sync_settings", [] { (void)load_sync_settings(); },
             [](const std::string& place) { return !place.starts_with("owlery"); }},
            {"save_sync_settings", [] { (void)save_sync_settings(SyncSettings{}); },
             [](const std::string& place) { return !place.starts_with("owlery"); }},
            {"spool_take", [] { (void)spool_take("render-owl", 10); },
             [](const std::string& place) { return place != "settings.json" && place != "owlery/.registry"; }},
        };
        bool some_door_refused = false;
        for (const Door& door : doors) {
            SCOPED_TRACE(door.name);
            bool refused = false;
            try {
                door.call();
            } catch (const FatalError& error) {
                EXPECT_TRUE(std::string(error.what()).starts_with(refusal)) << error.what();
                refused = true;
            }
            some_door_refused = some_door_refused || refused;
            if (door.reaches(c.refused.string())) {
                EXPECT_TRUE(refused) << "passed the trap on its way";
            }
        }
        EXPECT_TRUE(some_door_refused);
        EXPECT_EQ(test::read_file(victim.dir / "config.json"), victim.config);
        EXPECT_EQ(test::read_file(victim.dir / "app.db"), victim.database);
        std::size_t entries = 0;
        for (auto it = fs::directory_iterator(victim.dir); it != fs::directory_iterator() && entries < 100; ++it)
            ++entries;
        EXPECT_EQ(entries, 2u) << "nothing was made beside the victim's files";
    }
}

// ---------------------------------------------------------------------------------------
// A home another user cannot read: an error, never an empty answer

TEST(OtherUsers, AHomeThatCannotBeReadIsAnErrorNotAnEmptyAnswer) {
    REQUIRE_ROOT();
    const test::TempHome home;  // private to root
    ASSERT_STORE_OK(spool_enqueue("render-owl", "boss", "waiting"));
    OtherUser reader([](OtherUser::Ends) {
        try {
            const StoreResult<std::vector<SpoolMessage>> taken = spool_take("render-owl", 10);
            if (taken && taken.value().empty()) return 1;  // the silent empty answer
            return taken ? 2 : 0;
        } catch (const FatalError& error) {
            return std::string(error.what()).starts_with("qor home cannot be read") ? 0 : 3;
        }
    });
    ASSERT_TRUE(reader.started());
    EXPECT_EQ(reader.exit_status(), 0) << "1: no rows and no error; 2: rows; 3: another error";
    const StoreResult<std::vector<SpoolMessage>> still = spool_take("render-owl", 10);
    ASSERT_STORE_OK(still);
    EXPECT_EQ(still.value().size(), 1u);
}

}  // namespace
}  // namespace qor
