// The listener out of file descriptors (POSIX: RLIMIT_NOFILE lowered and every descriptor
// below it taken): accepting is put off without spinning, the connection already accepted
// still delivers, and the queued ones get in as descriptors come free.
#include <qor/agent_listener.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "common/protocol.h"
#include "support/test_support.h"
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

}  // namespace
}  // namespace qor
