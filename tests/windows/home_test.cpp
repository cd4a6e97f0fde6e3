// The home directory, the settings file and agent ids on Windows, through the real process
// environment and file system.
#include <gtest/gtest.h>

#include <qor/fatal_error.h>
#include <qor/owlery.h>
#include <qor/perch_path.h>

#include "common/owlery_home.h"
#include "common/owlery_places.h"
#include "platform/platform.h"
#include "windows_test_support.h"

namespace qor {
namespace {

// QOR_HOME, LOCALAPPDATA and USERPROFILE as a test sets them, restored afterwards.
class WinHome : public ::testing::Test {
protected:
    // Goes through the platform's own rules and the real environment reader, so a test can check
    // the chosen path and its failure message apart from home_dir(), which also creates the
    // directory.
    HomeCandidate resolve() { return resolve_home(platform::home_rules(), platform::get_env); }

    // Not a real user's directory: a fresh one whose name is not ASCII.
    std::filesystem::path base(const wchar_t* name) {
        const auto path = dir_.path() / name;
        std::filesystem::create_directories(path);
        return path;
    }

    // Members are destroyed in reverse order, so the variables get their old values back before
    // the directory goes. All three start unset (nullptr), which keeps the machine's own values
    // out; a test then sets just the ones it needs.
    test::TempDir dir_;
    test::ScopedWideEnv qor_home_{L"QOR_HOME", nullptr};
    test::ScopedWideEnv local_app_data_{L"LOCALAPPDATA", nullptr};
    test::ScopedWideEnv user_profile_{L"USERPROFILE", nullptr};
};

// 0xD800 is the first half of a UTF-16 surrogate pair; with no second half after it, the text has
// no valid Unicode reading.
std::wstring lone_surrogate_text() { return std::wstring(L"C:\\bad") + wchar_t(0xD800); }

TEST_F(WinHome, LocalAppDataGivesTheHomeAndIsCreated) {
    const auto local = base(L"Lok\u00e4l \u65e5\u672c");
    test::ScopedWideEnv set(L"LOCALAPPDATA", local.c_str());
    const HomeCandidate home = resolve();
    // native() compares the wide strings themselves, so no conversion to a narrow code page can
    // blur the non-ASCII name.
    EXPECT_EQ(home.path.native(), local.native() + L"\\qor");
    EXPECT_EQ(home.create_failure_message, "Failed to create qor home directory");

    const auto made = home_dir();
    EXPECT_EQ(made.native(), local.native() + L"\\qor");
    EXPECT_TRUE(std::filesystem::is_directory(made));
    const auto owlery = owlery_dir();
    EXPECT_EQ(owlery.native(), local.native() + L"\\qor\\owlery");
    EXPECT_TRUE(std::filesystem::is_directory(owlery));
}

TEST_F(WinHome, UserProfileWhenLocalAppDataIsUnusable) {
    const auto profile = base(L"Pr\u00f6fil");
    test::ScopedWideEnv set_profile(L"USERPROFILE", profile.c_str());
    const std::wstring expected = profile.native() + L"\\AppData\\Local\\qor";
    // Unset, empty and undecodable values must all fall through to USERPROFILE, where
    // AppData\Local is added before qor.
    for (const std::optional<std::wstring>& local : {std::optional<std::wstring>(), std::optional<std::wstring>(L""),
                                                     std::optional<std::wstring>(lone_surrogate_text())}) {
        SCOPED_TRACE(!local ? "unset" : local->empty() ? "empty" : "not valid Unicode");
        test::ScopedWideEnv set_local(L"LOCALAPPDATA", local ? local->c_str() : nullptr);
        EXPECT_EQ(resolve().path.native(), expected);
    }
    // The loop's scoped value is gone by now, so this runs with LOCALAPPDATA unset again.
    EXPECT_EQ(home_dir().native(), expected);
    EXPECT_TRUE(std::filesystem::is_directory(expected));
}

TEST_F(WinHome, QorHomeComesFirstAndIsUsedVerbatim) {
    const auto local = base(L"local");
    // Neither level exists yet: the path is built without base(), which would have created it.
    const auto explicit_home = dir_.path() / L"h\u00f8me" / L"deeper";
    test::ScopedWideEnv set_local(L"LOCALAPPDATA", local.c_str());
    test::ScopedWideEnv set_home(L"QOR_HOME", explicit_home.c_str());
    const HomeCandidate home = resolve();
    EXPECT_EQ(home.path.native(), explicit_home.native());
    EXPECT_EQ(home.create_failure_message, "Failed to create QOR_HOME directory");
    EXPECT_EQ(home_dir().native(), explicit_home.native());
    EXPECT_TRUE(std::filesystem::is_directory(explicit_home)) << "every missing level is created";
    // LOCALAPPDATA is usable here, yet no home may be made under it once QOR_HOME is set.
    EXPECT_FALSE(std::filesystem::exists(local / "qor"));
}

TEST_F(WinHome, NoHomeBaseIsFatal) {
    struct Case {
        std::optional<std::wstring> profile;
        std::string cause_prefix;
    };
    // LOCALAPPDATA stays unset from the fixture, so the cause in the message comes from
    // USERPROFILE: missing, or present but undecodable.
    for (const Case& c : {Case{std::nullopt, "NotPresent"}, Case{lone_surrogate_text(), "NotUnicode("}}) {
        SCOPED_TRACE(c.cause_prefix);
        test::ScopedWideEnv set_profile(L"USERPROFILE", c.profile ? c.profile->c_str() : nullptr);
        try {
            (void)home_dir();
            ADD_FAILURE() << "no fatal error";
        } catch (const FatalError& error) {
            // rfind with position 0 can match only at the start, so this is a prefix test; what
            // follows the prefix, such as the text after "NotUnicode(", is left open.
            EXPECT_EQ(std::string(error.what())
                          .rfind("LOCALAPPDATA or USERPROFILE must be set on Windows: " + c.cause_prefix, 0),
                      0u)
                << error.what();
        }
    }
}

TEST_F(WinHome, SettingsFileIsReplacedAndADirectoryInItsPlaceRefused) {
    const auto home = base(L"h\u00f6me");
    test::ScopedWideEnv set_home(L"QOR_HOME", home.c_str());
    const auto path = home / "settings.json";
    // A key the sync settings do not own; saving must keep it, and in its place ahead of "sync".
    test::write_file(path, "{\"other\":{\"kept\":true}}");

    SyncSettings settings;
    settings.state = SyncState::Declined;
    ASSERT_TRUE(save_sync_settings(settings));
    EXPECT_EQ(load_sync_settings(), settings);
    const std::string written = test::read_file(path);
    EXPECT_LT(written.find("\"other\""), written.find("\"sync\"")) << written;
    EXPECT_NE(written.find("\"declined\""), std::string::npos) << written;

    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    // With a file inside, the directory is not empty, and losing that file would show that the
    // save had cleared the way for itself.
    test::write_file(path / "inside", "kept");
    EXPECT_FALSE(save_sync_settings(settings));
    EXPECT_EQ(test::read_file(path / "inside"), "kept");
    // A temporary file left behind by the failed save would be counted as a second entry.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(home)) ++entries;
    EXPECT_EQ(entries, 1) << "nothing but the directory in the settings file's place";
}

TEST(WinAgentIds, NamesWindowsReservesAreNoPathComponent) {
    // Device names are reserved in either case and also with an extension (LPT9.w1); Win32 drops a
    // trailing dot or space, so "owl." would land on "owl"; the rest hold characters that file
    // names may not contain.
    for (const char* id : {"CON", "nul", "com1", "LPT9.w1", "owl.", "owl ", "a<b", "a|b", "a?b", "a*b", "a\"b"}) {
        EXPECT_FALSE(is_perch_name(id)) << id;
    }
    // "console" merely begins with a device name, and the last id is "café" in UTF-8 bytes, so
    // non-ASCII letters are accepted.
    for (const char* id : {"render-owl", "owl-vantil", "owl-w12", "console", "caf\xc3\xa9"}) {
        EXPECT_TRUE(is_perch_name(id)) << id;
    }
}

}  // namespace
}  // namespace qor
