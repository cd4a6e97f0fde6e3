// Reading the settings file never stands in the way of a save: the file is opened with every
// kind of sharing (on Windows, where that is not the default), so a reader that holds it open
// meanwhile, in this process or another, cannot make a save's rename over it fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <qor/owlery.h>

#include "platform/platform.h"
#include "support/test_support.h"

#if __has_include(<sys/stat.h>) && !defined(_WIN32)
#include <sys/stat.h>
#define QOR_TEST_HAS_MKFIFO 1
#endif

namespace qor {
namespace {

namespace fs = std::filesystem;

TEST(SettingsReader, AReaderHoldingTheFileOpenNeverBlocksASave) {
    // Windows replaces a file that someone holds open only with the POSIX-semantics rename of
    // Windows 10, which Wine 8 does not have; there a save retries for a while and then fails.
    if (test::running_under_wine()) GTEST_SKIP() << "Wine has no rename over a file held open";
    const test::TempHome home;
    SyncSettings first;
    first.state = SyncState::Declined;
    ASSERT_TRUE(save_sync_settings(first));
    const std::string before = test::read_file(sync_settings_path());

    auto held = platform::ReadableFile::open(sync_settings_path());
    ASSERT_TRUE(held) << held.error().message();
    SyncSettings latest;
    for (int save = 0; save < 20; ++save) {
        latest.state = save % 2 == 0 ? SyncState::Enabled : SyncState::RemindLater;
        latest.consecutive_failures = static_cast<std::uint32_t>(save);
        const auto saved = save_sync_settings(latest);
        ASSERT_TRUE(saved) << "save " << save << " while a reader holds the file: " << saved.error().message();
    }
    EXPECT_EQ(load_sync_settings(), latest) << "every save replaced the file";

    // The reader still reads the whole file it opened, untouched by the saves.
    auto content = held.value().read_all();
    ASSERT_TRUE(content) << content.error().message();
    EXPECT_EQ(content.value(), before);
}

TEST(SettingsReader, SavesSucceedWhileReadersKeepReading) {
    const test::TempHome home;
    std::vector<SyncSettings> saved(40);
    for (std::size_t i = 0; i < saved.size(); ++i) {
        saved[i].state = i % 2 == 0 ? SyncState::Enabled : SyncState::Declined;
        saved[i].consecutive_failures = static_cast<std::uint32_t>(i);
    }
    ASSERT_TRUE(save_sync_settings(saved[0]));

    std::atomic<bool> saving{true};
    std::atomic<int> loads{0};
    std::atomic<int> strangers{0};
    {
        std::vector<std::jthread> readers;
        for (int reader = 0; reader < 4; ++reader) {
            readers.emplace_back([&] {
                // A reader that reads now and then, as agents do, bounded in count as well as by
                // the saves' end. Without the pause four readers would hold the file nearly all
                // the time, which only the POSIX-semantics rename rides out (Wine lacks it).
                for (int round = 0; round < 20000 && saving; ++round) {
                    const SyncSettings loaded = load_sync_settings();
                    if (std::find(saved.begin(), saved.end(), loaded) == saved.end()) ++strangers;
                    ++loads;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        }
        for (std::size_t i = 1; i < saved.size(); ++i) {
            const auto result = save_sync_settings(saved[i]);
            EXPECT_TRUE(result) << "save " << i << ": " << result.error().message();
        }
        saving = false;
    }
    EXPECT_GT(loads, 0);
    EXPECT_EQ(strangers, 0) << "a reader saw a record that no save wrote, or no file";
    EXPECT_EQ(load_sync_settings(), saved.back());
}

TEST(SettingsReader, ReadsTheWholeFileAndRefusesWhatIsNoRegularFile) {
    const test::TempDir dir;
    const std::string bytes = std::string("{\"a\":\0\r\n", 8) + std::string(200000, 'x');
    test::write_file(dir.path() / "big", bytes);
    auto file = platform::ReadableFile::open(dir.path() / "big");
    ASSERT_TRUE(file) << file.error().message();
    auto content = file.value().read_all();
    ASSERT_TRUE(content) << content.error().message();
    EXPECT_EQ(content.value(), bytes) << "every byte, in binary";

    EXPECT_FALSE(platform::ReadableFile::open(dir.path() / "missing"));
    EXPECT_FALSE(platform::ReadableFile::open(dir.path())) << "a directory";
#ifdef QOR_TEST_HAS_MKFIFO
    // Opening a pipe that no one writes must not wait for a writer.
    ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
    const auto pipe = platform::ReadableFile::open(dir.path() / "pipe");
    ASSERT_FALSE(pipe);
    EXPECT_EQ(pipe.error(), std::errc::invalid_argument);
#endif
}

}  // namespace
}  // namespace qor
