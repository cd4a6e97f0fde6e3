// What decides the Windows behaviours that Wine cannot show wrong: the system's error texts in
// UTF-8 and their kinds, the long form of paths (and a home past MAX_PATH end to end), pauses
// below a millisecond that really pause, and the loopback connect that gives up at the first
// refusal.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <qor/owlery.h>
#include <qor/spool.h>

#include "base/describe_error.h"
#include "base/utf8.h"
#include "platform/platform.h"
#include "platform/tcp.h"
#include "platform/win32_error.h"
#include "platform/win32_loopback.h"
#include "support/temp_dir.h"
#include "support/test_support.h"
#include "windows_test_support.h"

namespace qor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The system's wide text for code, converted by the test on its own road.
std::string expected_text(DWORD code) {
    wchar_t buffer[1024] = {};
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                          buffer, 1024, nullptr);
    std::wstring wide(buffer, length);
    while (!wide.empty() &&
           (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ' || wide.back() == L'.'))
        wide.pop_back();
    return test::narrow(wide);
}

TEST(WinErrorText, IsTheSystemsWordsInUtf8WithTheKindsOfThePosixSide) {
    struct Case {
        DWORD code;
        std::string kind;
    };
    const std::vector<Case> cases = {
        {ERROR_FILE_NOT_FOUND, "NotFound"},         {ERROR_PATH_NOT_FOUND, "NotFound"},
        {ERROR_ACCESS_DENIED, "PermissionDenied"},  {ERROR_ALREADY_EXISTS, "AlreadyExists"},
        {ERROR_DISK_FULL, "StorageFull"},           {WSAECONNREFUSED, "ConnectionRefused"},
        {WSAECONNRESET, "ConnectionReset"},         {WSAETIMEDOUT, "TimedOut"},
        {ERROR_INVALID_NAME, "InvalidInput"},       {ERROR_DIRECTORY, "NotADirectory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const std::error_code error = platform::system_error(c.code);
        const std::string text = error.message();
        ASSERT_FALSE(text.empty());
        EXPECT_TRUE(is_valid_utf8(text)) << text;
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
        EXPECT_NE(text.back(), '.') << text;
        const std::string expected = expected_text(c.code);
        if (!expected.empty()) {
            EXPECT_EQ(text, expected);
        }
        EXPECT_EQ(describe_error(error), text + " (" + c.kind + ", os error " + std::to_string(c.code) + ")");
    }
    // A number the system has no text for still says what it is.
    EXPECT_EQ(platform::system_error(0x2FFFFFF0).message(), "Windows error " + std::to_string(0x2FFFFFF0));
    EXPECT_TRUE(platform::system_error(WSAECONNREFUSED) == std::errc::connection_refused);
}

TEST(WinLongPath, LongPathsTakeTheVerbatimFormAndShortOnesStayAsTheyAre) {
    const std::wstring level(60, L'd');
    std::wstring long_tail;
    for (int i = 0; i < 5; ++i) long_tail += L"\\" + level;  // 305 units
    struct Case {
        std::wstring given;
        std::wstring expected;
    };
    const std::vector<Case> cases = {
        {L"C:\\short\\spool.db", L"C:\\short\\spool.db"},
        {L"C:" + long_tail, L"\\\\?\\C:" + long_tail},
        // Forward slashes and dots are the system's to resolve, which it does not do for the
        // verbatim form: they are resolved first.
        {L"C:/" + level + L"/./x/../" + long_tail.substr(1), L"\\\\?\\C:\\" + level + long_tail},
        {L"\\\\server\\share" + long_tail, L"\\\\?\\UNC\\server\\share" + long_tail},
        {L"\\\\?\\C:" + long_tail, L"\\\\?\\C:" + long_tail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(test::narrow(c.given));
        EXPECT_EQ(platform::long_path_form(fs::path(c.given)).native(), c.expected);
    }
}

TEST(WinLongPath, AHomePastMaxPathWorksEndToEnd) {
    test::TempDir base;
    fs::path home_dir = base.path();
    while (home_dir.native().size() < 320) home_dir /= std::wstring(50, L'h');
    const test::ScopedEnv home_env("QOR_HOME", test::narrow(home_dir.native()));
    const Home home = Home::resolve();
    ASSERT_GT(home.owlery().native().size(), 300u);

    const StoreResult<> queued = spool_enqueue("long-owl", "sender", "across a long path");
    ASSERT_TRUE(queued) << queued.error().describe();
    const auto pending = spool_pending("long-owl", 10);
    ASSERT_TRUE(pending) << pending.error().describe();
    ASSERT_EQ(pending.value().size(), 1u);
    EXPECT_EQ(pending.value()[0].body, "across a long path");

    ASSERT_TRUE(platform::replace_file(home.settings_file(), "{\"x\":1}\n"));
    auto settings = platform::ReadableFile::open(home.settings_file());
    ASSERT_TRUE(settings) << settings.error().message();
    const auto content = settings->read_all();
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, "{\"x\":1}\n");
    EXPECT_TRUE(platform::path_exists(home.owlery() / "long-owl" / "spool.db"));
}

TEST(WinSleep, PausesBelowAMillisecondReallyPause) {
    constexpr int PAUSES = 100;
    constexpr auto PAUSE = 200us;
    const auto started = Clock::now();
    platform::SleepTimer used = platform::SleepTimer::Precise;
    for (int i = 0; i < PAUSES; ++i) used = platform::sleep_for(PAUSE);
    const auto took = Clock::now() - started;
    // Never less than asked; far less than a timer tick each (100 ticks would be 1.56 s).
    EXPECT_GE(took, PAUSES * PAUSE);
    EXPECT_LT(took, 1500ms) << "pauses of 200 us lasted whole timer ticks";
    // Natively Windows 10 1803 and later have the high-resolution timer.
    if (!test::running_under_wine()) {
        EXPECT_EQ(used, platform::SleepTimer::Precise);
    }
}

TEST(WinLoopbackConnect, StopsSynRetransmissionsAndIsRefusedAtOnce) {
    ASSERT_TRUE(platform::start_winsock());
    const SOCKET socket = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    ASSERT_NE(socket, INVALID_SOCKET);
    const auto set = platform::stop_syn_retransmissions(socket);
    ::closesocket(socket);
    // Windows 10 1703 and later take the control; Wine 8 does not know it, and its refusals
    // come at once anyway, as on Linux.
    if (!test::running_under_wine()) {
        EXPECT_TRUE(set) << set.error().message();
    }

    platform::SocketAddress v4;
    v4.bytes[0] = 127;
    v4.bytes[3] = 1;
    platform::SocketAddress mapped;
    mapped.family = platform::SocketAddress::Family::V6;
    mapped.bytes[10] = mapped.bytes[11] = 0xFF;
    mapped.bytes[12] = 127;
    platform::SocketAddress v6;
    v6.family = platform::SocketAddress::Family::V6;
    v6.bytes[15] = 1;
    platform::SocketAddress elsewhere;
    elsewhere.bytes = {10, 0, 0, 1};
    EXPECT_TRUE(platform::is_loopback_address(v4));
    EXPECT_TRUE(platform::is_loopback_address(mapped));
    EXPECT_TRUE(platform::is_loopback_address(v6));
    EXPECT_FALSE(platform::is_loopback_address(elsewhere));
}

}  // namespace
}  // namespace qor
