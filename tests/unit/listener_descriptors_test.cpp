// The listener's accept when the system fails it (POSIX), each failure by its kind: out of file
// descriptors (RLIMIT_NOFILE lowered and every descriptor below it taken) accepting is put
// off without spinning, the connection already accepted still delivers, and the queued ones
// get in as descriptors come free; a connection that failed in the queue is skipped and the
// next accepted at once; a listening descriptor broken under the listener fails receive with
// its error, and is not retried. The failures of one connection are made by the kernel on
// Linux: a seccomp filter hands the accepts of one thread to the test, which fails the first.
#include <qor/agent_listener.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <qor/spool.h>

#include "common/protocol.h"
#include "delivery/socket_address.h"
#include "platform/native.h"
#include "support/test_support.h"
#include "unit/listener_test_support.h"
#include "unit/live_peer.h"
#include "unit/sqlite_probe.h"

namespace qor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::frame_bytes;
using test::LivePeer;

// Lowers the soft limit on descriptors and takes every free one below it; gives all back
// when it goes.
class DescriptorDrought {
public:
    explicit DescriptorDrought(rlim_t limit) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = limit;
        lowered_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
        for (int i = 0; lowered_ && i < static_cast<int>(limit); ++i) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            fillers_.push_back(fd);
        }
    }
    DescriptorDrought(const DescriptorDrought&) = delete;
    DescriptorDrought& operator=(const DescriptorDrought&) = delete;
    ~DescriptorDrought() { end(); }

    bool in_force() const {
        if (!lowered_) return false;
        const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (probe < 0) return errno == EMFILE;
        ::close(probe);
        return false;
    }

    void end() {
        for (const int fd : fillers_) ::close(fd);
        fillers_.clear();
        if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
        lowered_ = false;
    }

private:
    rlimit saved_{};
    bool lowered_ = false;
    std::vector<int> fillers_;
};

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(ListenerDescriptors, OutOfDescriptorsItNeitherSpinsNorStallsTheOthers) {
    test::TempHome home;
    ListenerOptions options;
    options.close_grace = std::chrono::seconds(2);
    ListenerResult<AgentListener> opened = AgentListener::open("fd-owl", options);
    ASSERT_STORE_OK(opened);
    AgentListener& listener = opened.value();

    const std::string early_frame = frame_bytes(frame_message("early", "accepted before"));
    LivePeer early(listener.address());
    ASSERT_TRUE(early.send(early_frame.substr(0, 8)));
    ASSERT_STORE_OK(listener.receive(200ms));
    ASSERT_EQ(listener.counts().accepted, 1u);
    // These wait in the system's queue, frames written, for a descriptor to be accepted with.
    std::vector<LivePeer> queued;
    for (int i = 0; i < 3; ++i) {
        queued.emplace_back(listener.address());
        ASSERT_TRUE(queued.back().send(frame_bytes(frame_message("queued", std::to_string(i)))));
    }

    DescriptorDrought drought(256);
    if (!drought.in_force()) GTEST_SKIP() << "cannot use up the descriptors here";

    // Every accept fails now: a second of receiving is put off accepting, not spent on it.
    const double cpu_before = cpu_seconds();
    for (const auto start = Clock::now(); Clock::now() - start < 1s;) {
        ListenerResult<std::optional<LiveMessage>> received = listener.receive(100ms);
        ASSERT_STORE_OK(received);
        EXPECT_FALSE(received.value());
    }
    const double cpu_used = cpu_seconds() - cpu_before;
    EXPECT_EQ(listener.counts().accepted, 1u);
    EXPECT_GE(listener.counts().accept_pauses, 1u);
    EXPECT_EQ(listener.counts().accept_aborted, 0u) << "no connection was lost";
    EXPECT_LE(listener.counts().accept_pauses, 30u) << "accepting is put off, not retried in a loop";
    EXPECT_LT(cpu_used, 0.5) << "a second of waiting without descriptors must not spin";

    // The connection accepted before is read all the while; once it is done its descriptor
    // goes to the next one in the queue, and so on.
    ASSERT_TRUE(early.send(early_frame.substr(8)));
    ListenerResult<std::optional<LiveMessage>> first = listener.receive(2s);
    ASSERT_STORE_OK(first);
    EXPECT_EQ(first.value(), (LiveMessage{"early", "accepted before"}));
    std::set<std::string> bodies;
    for (const auto deadline = Clock::now() + 5s; bodies.size() < 3 && Clock::now() < deadline;) {
        ListenerResult<std::optional<LiveMessage>> received = listener.receive(500ms);
        ASSERT_STORE_OK(received);
        if (received.value()) bodies.insert(received.value()->body);
    }
    EXPECT_EQ(bodies, (std::set<std::string>{"0", "1", "2"}));
    drought.end();
    ASSERT_STORE_OK(listener.close());
}

// The descriptor of this process's socket that listens on port, or -1.
int listening_descriptor(std::uint16_t port) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const int fd = std::atoi(entry.path().filename().c_str());
        int listening = 0;
        socklen_t length = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening == 0) continue;
        sockaddr_storage bound{};
        socklen_t bound_length = sizeof bound;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) continue;
        if (platform::from_native(bound).port == port) return fd;
    }
    return -1;
}

std::uint16_t port_of(const AgentListener& listener) {
    const std::optional<platform::SocketAddress> address = parse_socket_address(listener.address());
    return address ? address->port : 0;
}

// Ways to break a listening descriptor under its owner, and the error its accept then meets.
TEST(ListenerAcceptFailures, ABrokenListeningSocketFailsReceiveWithItsErrorAndIsNotRetried) {
    struct Breakage {
        const char* name;
        void (*do_it)(int fd);
        int error;
    };
    const Breakage breakages[] = {
        {"another file in its place",
         [](int fd) {
             const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
             ::dup2(null, fd);
             ::close(null);
         },
         ENOTSOCK},
        {"shut down", [](int fd) { ::shutdown(fd, SHUT_RDWR); }, EINVAL},
    };
    for (const Breakage& breakage : breakages) {
        SCOPED_TRACE(breakage.name);
        test::TempHome home;
        ListenerResult<AgentListener> opened = AgentListener::open("broken-owl", test::quick_close());
        ASSERT_STORE_OK(opened);
        AgentListener& listener = opened.value();
        const std::string early_frame = frame_bytes(frame_message("early", "accepted before"));
        LivePeer early(listener.address());
        ASSERT_TRUE(early.send(early_frame.substr(0, 8)));
        for (const auto deadline = Clock::now() + 5s; listener.counts().accepted == 0 && Clock::now() < deadline;)
            ASSERT_STORE_OK(listener.receive(50ms));
        ASSERT_EQ(listener.counts().accepted, 1u);

        const int fd = listening_descriptor(port_of(listener));
        ASSERT_GE(fd, 0);
        breakage.do_it(fd);
        const std::error_code expected(breakage.error, std::system_category());
        for (int round = 0; round < 2; ++round) {
            ListenerResult<std::optional<LiveMessage>> received = listener.receive(5s);
            ASSERT_FALSE(received) << "round " << round;
            EXPECT_EQ(received.error().kind, ListenerError::Kind::Socket);
            EXPECT_EQ(received.error().cause, expected) << received.error().describe();
        }
        EXPECT_EQ(listener.counts().accept_pauses, 0u) << "a broken listener is no shortage of descriptors";

        // The connection accepted before still counts: close reads it to its end and keeps its
        // frame, and reports the listener's failure.
        ASSERT_TRUE(early.send(early_frame.substr(8)));
        early.close();
        const ListenerResult<> closed = listener.close();
        ASSERT_FALSE(closed);
        EXPECT_EQ(closed.error().cause, expected);
        StoreResult<std::vector<SpoolMessage>> pending = spool_pending("broken-owl", 10);
        ASSERT_STORE_OK(pending);
        ASSERT_EQ(pending.value().size(), 1u);
        EXPECT_EQ(pending.value()[0].from_id, "early");
        EXPECT_EQ(pending.value()[0].body, "accepted before");
    }
}

#if defined(__linux__) && defined(__NR_accept4) && defined(SECCOMP_USER_NOTIF_FLAG_CONTINUE)

// Has the calling thread hand each of its accept4 calls to a supervisor (seccomp's user
// notification); the descriptor the supervisor answers them through, or -1 where the kernel
// does not offer that. Only this thread is filtered, for the rest of its life.
int hand_accepts_to_supervisor() {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_accept4, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter));
}

// Runs work on a thread of its own whose first accept4 the kernel fails with error, and whose
// later ones it carries out. What work returned and how many accepts were failed (1 unless
// work never accepted), or nothing where the kernel cannot do this.
template <class Work>
std::optional<std::pair<std::invoke_result_t<Work>, int>> with_first_accept_failing(int error, Work work) {
    std::promise<int> notify_ready;
    std::optional<std::invoke_result_t<Work>> result;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        const int fd = hand_accepts_to_supervisor();
        notify_ready.set_value(fd);
        if (fd >= 0) result.emplace(work());
        done = true;
    });
    platform::UniqueFd notify(notify_ready.get_future().get());
    int failed = 0;
    for (const auto deadline = Clock::now() + 30s; notify.get() >= 0 && !done && Clock::now() < deadline;) {
        pollfd entry{notify.get(), POLLIN, 0};
        if (::poll(&entry, 1, 50) <= 0 || (entry.revents & POLLIN) == 0) continue;
        seccomp_notif request{};
        if (::ioctl(notify.get(), SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
        seccomp_notif_resp response{};
        response.id = request.id;
        if (failed == 0) {
            response.error = -error;
            ++failed;
        } else {
            response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        }
        ::ioctl(notify.get(), SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
    // An accept still waiting for an answer (should the loop have given up) fails once the
    // descriptor is closed, so the join cannot hang.
    if (notify.get() >= 0) ignore_result(notify.close(), "nothing is written through it");
    worker.join();
    if (!result) return std::nullopt;
    return std::pair{std::move(*result), failed};
}

// The failures of one connection are skipped and the next accept made at once; running out of
// descriptors or buffers puts accepting off. Either way the connection gets in.
TEST(ListenerAcceptFailures, EachFailedAcceptIsSkippedOrPutOffByItsKind) {
    struct AcceptError {
        const char* name;
        int error;
        std::uint64_t ListenerCounts::*counter;
        std::uint64_t ListenerCounts::*untouched;
    };
    const AcceptError errors[] = {
        {"aborted in the queue", ECONNABORTED, &ListenerCounts::accept_aborted, &ListenerCounts::accept_pauses},
        {"protocol error", EPROTO, &ListenerCounts::accept_aborted, &ListenerCounts::accept_pauses},
        {"network unreachable", ENETUNREACH, &ListenerCounts::accept_aborted, &ListenerCounts::accept_pauses},
        {"out of descriptors", EMFILE, &ListenerCounts::accept_pauses, &ListenerCounts::accept_aborted},
        {"out of buffers", ENOBUFS, &ListenerCounts::accept_pauses, &ListenerCounts::accept_aborted},
    };
    test::TempHome home;
    ListenerResult<AgentListener> opened = AgentListener::open("accept-owl", test::quick_close());
    ASSERT_STORE_OK(opened);
    AgentListener& listener = opened.value();
    for (const AcceptError& failure : errors) {
        SCOPED_TRACE(failure.name);
        const ListenerCounts before = listener.counts();
        LivePeer peer(listener.address());
        ASSERT_TRUE(peer.send(frame_bytes(frame_message("sender", failure.name))));
        auto outcome = with_first_accept_failing(failure.error, [&] { return listener.receive(5s); });
        if (!outcome) GTEST_SKIP() << "this kernel cannot hand a thread's accepts to a supervisor";
        auto& [received, failed] = *outcome;
        EXPECT_EQ(failed, 1);
        ASSERT_STORE_OK(received);
        EXPECT_EQ(received.value(), (LiveMessage{"sender", failure.name}));
        const ListenerCounts after = listener.counts();
        EXPECT_EQ(after.*failure.counter, before.*failure.counter + 1);
        EXPECT_EQ(after.*failure.untouched, before.*failure.untouched);
        EXPECT_EQ(after.accepted, before.accepted + 1);
    }
    ASSERT_STORE_OK(listener.close());
}

#endif

}  // namespace
}  // namespace qor
