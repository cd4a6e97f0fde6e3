// The directory watch wakes for its name, waits out the time when nothing comes, and ends at
// once when interrupted.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace qor::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(DirectoryWatch, WakesWhenItsNameIsWrittenAndEndsWhenInterrupted) {
    const test::TempDir dir;
    Result<DirectoryWatch, std::error_code> made = DirectoryWatch::create(dir.path(), ".has-messages");
    ASSERT_TRUE(made) << made.error().message();
    DirectoryWatch& watch = made.value();
    Result<WakeSignal, std::error_code> interrupt = WakeSignal::create();
    ASSERT_TRUE(interrupt);

    EXPECT_EQ(watch.wait(0ms, interrupt.value()), DirectoryWatch::Wake::TimedOut) << "nothing happened yet";
    std::thread writer([&] {
        std::this_thread::sleep_for(100ms);
        std::ofstream(dir.path() / ".has-messages").put('\0');
    });
    const DirectoryWatch::Wake woken = watch.wait(20s, interrupt.value());
    writer.join();
    EXPECT_EQ(woken, DirectoryWatch::Wake::Changed);
    // Written again over the same file: a wake too.
    std::ofstream(dir.path() / ".has-messages").put('\0');
    EXPECT_EQ(watch.wait(20s, interrupt.value()), DirectoryWatch::Wake::Changed);

    interrupt.value().raise();
    const auto start = Clock::now();
    EXPECT_EQ(watch.wait(20s, interrupt.value()), DirectoryWatch::Wake::Interrupted);
    EXPECT_LT(Clock::now() - start, 10s);
}

#ifdef __linux__
// Files of other names (the spool's own) are waited past.
TEST(DirectoryWatch, OtherNamesDoNotWakeIt) {
    const test::TempDir dir;
    Result<DirectoryWatch, std::error_code> made = DirectoryWatch::create(dir.path(), ".has-messages");
    ASSERT_TRUE(made) << made.error().message();
    Result<WakeSignal, std::error_code> interrupt = WakeSignal::create();
    ASSERT_TRUE(interrupt);
    std::ofstream(dir.path() / "spool.db-wal").put('x');
    EXPECT_EQ(made.value().wait(200ms, interrupt.value()), DirectoryWatch::Wake::TimedOut);
}
#endif

TEST(DirectoryWatch, RefusesADirectoryThatIsNotThere) {
    const test::TempDir dir;
    EXPECT_FALSE(DirectoryWatch::create(dir.path() / "missing", ".has-messages"));
}

}  // namespace
}  // namespace qor::platform
