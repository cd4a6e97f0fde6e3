// Choosing the home from the environment (both platforms' rules, on any platform) and the
// directories that the home, owlery and perch operations create on the real file system.
#include "common/owlery_home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <qor/fatal_error.h>
#include <qor/owlery.h>

#include "base/describe_error.h"
#include "platform/platform.h"
#include "support/case_name.h"
#include "support/test_support.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using platform::EnvValue;
using platform::HomeRules;

// An environment value; "invalid" ones are not valid Unicode, as get_env reports them.
struct Var {
    const char* name;
    // Holds raw bytes, which need not be valid UTF-8.
    std::string text;
    // Defaults to true so that the tables can write an ordinary variable as a pair, such as
    // {"HOME", "/h"}.
    bool valid_unicode = true;
};

// Only sets the flag; nothing here inspects the bytes, so a case must pair it with text that
// really is malformed.
Var invalid(const char* name, std::string text) { return {name, std::move(text), false}; }

// Builds a stand-alone environment for resolve_home, leaving the process's own untouched. A name
// not in the list gives nullopt, meaning unset, which differs from a variable set to an empty
// text. If a name is listed twice, the later entry wins.
EnvLookup lookup_in(const std::vector<Var>& vars) {
    std::map<std::string, EnvValue> values;
    for (const Var& var : vars) values[var.name] = EnvValue{var.text, var.valid_unicode};
    // The map is captured by value because the returned function outlives this call and often the
    // list it was built from.
    return [values](const char* name) -> std::optional<EnvValue> {
        const auto found = values.find(name);
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
}

const char* rules_name(HomeRules rules) { return rules == HomeRules::Windows ? "Windows" : "Posix"; }

// The two messages tell the user whether the directory that failed was the one they chose or a
// default. The cause is appended after a colon when creation fails.
constexpr std::string_view FROM_QOR_HOME = "Failed to create QOR_HOME directory";
constexpr std::string_view FROM_DEFAULT = "Failed to create qor home directory";

struct ResolveCase {
    const char* what;
    HomeRules rules;
    std::vector<Var> env;
    // Compared as a string and not as a path, since path comparison would treat "/l//qor" and
    // "/l/qor" as equal and hide a doubled separator.
    std::string expected_path;
    std::string_view expected_message;
    // The name of the variable whose value became the base of the home.
    std::string_view expected_source;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of ResolveCase;
// without it a failure would print the struct as raw bytes.
void PrintTo(const ResolveCase& c, std::ostream* out) { *out << rules_name(c.rules) << ": " << c.what; }

class HomeResolveCase : public ::testing::TestWithParam<ResolveCase> {};

// Checks the path, the message and the source together, because all three must follow from the
// same choice of variable. Nothing is created on disk.
TEST_P(HomeResolveCase, PicksTheFirstUsableBaseAndAppendsComponentsVerbatim) {
    const ResolveCase& c = GetParam();
    const HomeCandidate home = resolve_home(c.rules, lookup_in(c.env));
    EXPECT_EQ(home.path.string(), c.expected_path);
    EXPECT_EQ(home.create_failure_message, c.expected_message);
    EXPECT_EQ(home.source, c.expected_source);
}

// QOR_HOME comes first under both rules, verbatim, relative or not.
std::vector<ResolveCase> qor_home_cases() {
    // A usable QOR_HOME gets no "qor" component and is not normalised, so "rel/./home/.." comes
    // back as it is. An empty or non-Unicode value counts as unset and the platform's own rules
    // take over, message included: an empty one with LOCALAPPDATA at /l gives /l/qor and the
    // default message.
    return {
        {"QOR_HOME over LOCALAPPDATA",
         HomeRules::Windows,
         {{"QOR_HOME", "/q/home"}, {"LOCALAPPDATA", "/l"}},
         "/q/home",
         FROM_QOR_HOME,
         "QOR_HOME"},
        {"QOR_HOME over XDG_DATA_HOME",
         HomeRules::Posix,
         {{"QOR_HOME", "/q/home"}, {"XDG_DATA_HOME", "/x"}},
         "/q/home",
         FROM_QOR_HOME,
         "QOR_HOME"},
        {"relative QOR_HOME stays relative",
         HomeRules::Windows,
         {{"QOR_HOME", "rel/./home/.."}},
         "rel/./home/..",
         FROM_QOR_HOME,
         "QOR_HOME"},
        {"QOR_HOME with a trailing separator",
         HomeRules::Posix,
         {{"QOR_HOME", "/q/"}},
         "/q/",
         FROM_QOR_HOME,
         "QOR_HOME"},
        {"empty QOR_HOME is passed over",
         HomeRules::Windows,
         {{"QOR_HOME", ""}, {"LOCALAPPDATA", "/l"}},
         "/l/qor",
         FROM_DEFAULT,
         "LOCALAPPDATA"},
        {"QOR_HOME that is not Unicode is passed over",
         HomeRules::Posix,
         {invalid("QOR_HOME", "/q\xff"), {"HOME", "/h"}},
         "/h/.local/share/qor",
         FROM_DEFAULT,
         "HOME"},
    };
}

// Windows: LOCALAPPDATA / qor, else USERPROFILE / AppData / Local / qor.
std::vector<ResolveCase> windows_cases() {
    // LOCALAPPDATA is passed over when unset, empty or not Unicode. USERPROFILE is the last resort
    // and is taken even when empty: joining AppData / Local / qor to an empty path adds no leading
    // separator, so the home becomes the relative AppData/Local/qor. A base that already ends in a
    // separator does not get a second one.
    return {
        {"LOCALAPPDATA",
         HomeRules::Windows,
         {{"LOCALAPPDATA", "/l"}, {"USERPROFILE", "/u"}},
         "/l/qor",
         FROM_DEFAULT,
         "LOCALAPPDATA"},
        {"LOCALAPPDATA ending in a separator",
         HomeRules::Windows,
         {{"LOCALAPPDATA", "/l/"}},
         "/l/qor",
         FROM_DEFAULT,
         "LOCALAPPDATA"},
        {"LOCALAPPDATA unset",
         HomeRules::Windows,
         {{"USERPROFILE", "/u"}},
         "/u/AppData/Local/qor",
         FROM_DEFAULT,
         "USERPROFILE"},
        {"LOCALAPPDATA empty",
         HomeRules::Windows,
         {{"LOCALAPPDATA", ""}, {"USERPROFILE", "/u"}},
         "/u/AppData/Local/qor",
         FROM_DEFAULT,
         "USERPROFILE"},
        {"LOCALAPPDATA not Unicode",
         HomeRules::Windows,
         {invalid("LOCALAPPDATA", "\xed\xa0\x80"), {"USERPROFILE", "/u"}},
         "/u/AppData/Local/qor",
         FROM_DEFAULT,
         "USERPROFILE"},
        {"empty USERPROFILE gives a relative home",
         HomeRules::Windows,
         {{"USERPROFILE", ""}},
         "AppData/Local/qor",
         FROM_DEFAULT,
         "USERPROFILE"},
        {"Windows rules ignore the POSIX variables",
         HomeRules::Windows,
         {{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}, {"USERPROFILE", "/u"}},
         "/u/AppData/Local/qor",
         FROM_DEFAULT,
         "USERPROFILE"},
    };
}

// POSIX: XDG_DATA_HOME / qor when absolute, else HOME / .local / share / qor.
std::vector<ResolveCase> posix_cases() {
    // A relative XDG_DATA_HOME is passed over just like an empty or non-Unicode one, so "x/data"
    // with HOME at /h gives /h/.local/share/qor. Variables of the other platform have no effect
    // even when they are set.
    return {
        {"XDG_DATA_HOME",
         HomeRules::Posix,
         {{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}},
         "/x/qor",
         FROM_DEFAULT,
         "XDG_DATA_HOME"},
        {"XDG_DATA_HOME empty",
         HomeRules::Posix,
         {{"XDG_DATA_HOME", ""}, {"HOME", "/h"}},
         "/h/.local/share/qor",
         FROM_DEFAULT,
         "HOME"},
        {"XDG_DATA_HOME relative",
         HomeRules::Posix,
         {{"XDG_DATA_HOME", "x/data"}, {"HOME", "/h"}},
         "/h/.local/share/qor",
         FROM_DEFAULT,
         "HOME"},
        {"XDG_DATA_HOME not Unicode",
         HomeRules::Posix,
         {invalid("XDG_DATA_HOME", "/x\xc3"), {"HOME", "/h"}},
         "/h/.local/share/qor",
         FROM_DEFAULT,
         "HOME"},
        {"HOME ending in a separator",
         HomeRules::Posix,
         {{"HOME", "/h/"}},
         "/h/.local/share/qor",
         FROM_DEFAULT,
         "HOME"},
        {"POSIX rules ignore the Windows variables",
         HomeRules::Posix,
         {{"LOCALAPPDATA", "/l"}, {"USERPROFILE", "/u"}, {"HOME", "/h"}},
         "/h/.local/share/qor",
         FROM_DEFAULT,
         "HOME"},
    };
}

// gtest needs the generated names to be unique within one instantiation, so two rows of the same
// table must not end up with the same name. ValuesIn copies the rows, so passing a temporary
// vector is fine.
INSTANTIATE_TEST_SUITE_P(QorHomeFirst, HomeResolveCase, ::testing::ValuesIn(qor_home_cases()), test::NamedByWhat());
INSTANTIATE_TEST_SUITE_P(WindowsRules, HomeResolveCase, ::testing::ValuesIn(windows_cases()), test::NamedByWhat());
INSTANTIATE_TEST_SUITE_P(PosixRules, HomeResolveCase, ::testing::ValuesIn(posix_cases()), test::NamedByWhat());

struct NoBaseCase {
    const char* what;
    HomeRules rules;
    std::vector<Var> env;
    // The whole text, cause included, since the test compares for equality.
    std::string expected_message;
};

// When no variable gives a base, resolve_home must throw and not fall back to some directory of
// its own.
TEST(HomeResolve, NoUsableBaseIsFatalAndNamesTheCause) {
    const std::string windows = "LOCALAPPDATA or USERPROFILE must be set on Windows: ";
    // The cause after the prefix describes the last variable tried, USERPROFILE or HOME. An empty
    // LOCALAPPDATA with no USERPROFILE is therefore NotPresent, while an empty HOME is reported as
    // Empty.
    const std::string posix = "XDG_DATA_HOME or HOME must be set: ";
    // Non-Unicode values are shown quoted, with quotes and backslashes escaped and malformed bytes
    // replaced by U+FFFD, which is EF BF BD in UTF-8. A surrogate's three bytes ED A0 80 give one
    // replacement. In the cut sequences, E2 82 gives one because it is a valid start that breaks
    // off, C0 AF gives two because neither byte can start a character there, and F0 9F 98 gives
    // one.
    const std::vector<NoBaseCase> cases = {
        {"nothing set", HomeRules::Windows, {}, windows + "NotPresent"},
        {"only unusable QOR_HOME and LOCALAPPDATA",
         HomeRules::Windows,
         {{"QOR_HOME", ""}, {"LOCALAPPDATA", ""}, {"HOME", "/h"}},
         windows + "NotPresent"},
        {"USERPROFILE not Unicode",
         HomeRules::Windows,
         {invalid("USERPROFILE", "C:\\Us\"er\xff")},
         windows + "NotUnicode(\"C:\\\\Us\\\"er\xEF\xBF\xBD\")"},
        {"lone surrogate in WTF-8 shows as one replacement",
         HomeRules::Windows,
         {invalid("USERPROFILE", "a\xed\xa0\x80z")},
         windows + "NotUnicode(\"a\xEF\xBF\xBDz\")"},
        {"cut and malformed sequences",
         HomeRules::Windows,
         {invalid("USERPROFILE", "\xe2\x82-\xc0\xaf-\xf0\x9f\x98")},
         windows + "NotUnicode(\"\xEF\xBF\xBD-\xEF\xBF\xBD\xEF\xBF\xBD-\xEF\xBF\xBD\")"},
        {"nothing set", HomeRules::Posix, {}, posix + "NotPresent"},
        {"relative XDG_DATA_HOME and no HOME",
         HomeRules::Posix,
         {{"XDG_DATA_HOME", "x"}, {"USERPROFILE", "/u"}},
         posix + "NotPresent"},
        {"empty HOME", HomeRules::Posix, {{"HOME", ""}}, posix + "Empty"},
        {"HOME not Unicode",
         HomeRules::Posix,
         {invalid("HOME", "/home/\xff")},
         posix + "NotUnicode(\"/home/\xEF\xBF\xBD\")"},
    };
    for (const NoBaseCase& c : cases) {
        // Both rule sets have a case called "nothing set", so the trace needs the rules' name to
        // tell them apart.
        SCOPED_TRACE(std::string(rules_name(c.rules)) + ": " + c.what);
        try {
            (void)resolve_home(c.rules, lookup_in(c.env));
            ADD_FAILURE() << "resolved a home";
        } catch (const FatalError& error) {
            EXPECT_EQ(error.what(), c.expected_message);
        }
    }
}

// ---------------------------------------------------------------------------------------
// The real environment and file system.

// Runs the test in its own temporary directory with QOR_HOME and the default bases unset;
// a test sets what it needs.
class HomeDirs : public ::testing::Test {
protected:
    // Declared first and so destroyed last, after the environment has been put back.
    test::TempDir dir_;
    // These three keep the tests away from the real home of whoever runs them: with HOME left set,
    // a default home would be created there and NoHomeBaseIsFatal would find a base. A test's own
    // ScopedEnv nests inside these, and when it ends the variable is unset again.
    test::ScopedEnv qor_home_{"QOR_HOME", std::nullopt};
    test::ScopedEnv xdg_{"XDG_DATA_HOME", std::nullopt};
    test::ScopedEnv home_{"HOME", std::nullopt};
};

using test::ScopedCurrentDir;

// Lists one level only, sorted because directory iteration has no defined order. It throws when
// the directory does not exist, so callers check that first where it is in doubt.
std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Turns the outcome into a string so that a missing error shows up as a readable mismatch.
// Exceptions other than FatalError pass through and fail the test.
template <class Operation>
std::string fatal_message_of(Operation operation) {
    try {
        operation();
    } catch (const FatalError& error) {
        return error.what();
    }
    return "no fatal error";
}

TEST_F(HomeDirs, ExistingQorHomeIsReturnedUnchangedAndNothingIsCreated) {
    test::ScopedEnv env("QOR_HOME", dir_.path().string());
    EXPECT_EQ(home_dir(), dir_.path());
    // An empty listing also shows that home_dir does not create the owlery; that is left to
    // owlery_dir.
    EXPECT_TRUE(entries_of(dir_.path()).empty());
}

TEST_F(HomeDirs, MissingQorHomeIsCreatedWithEveryLevelPrivately) {
    const fs::path home = dir_.path() / "a" / "b" / "c";
    test::ScopedEnv env("QOR_HOME", home.string());
    EXPECT_EQ(home_dir(), home);
    // The intermediate levels are checked as well as the last, because a plain recursive create
    // under umask 022 would leave them at 0755.
    for (const fs::path& level : {dir_.path() / "a", dir_.path() / "a" / "b", home}) {
        struct stat info {};
        // Stops the test on failure, since info would still be all zeros and the checks below
        // would only mislead.
        ASSERT_EQ(::stat(level.c_str(), &info), 0) << level;
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << level;
        // The mask drops the file type bits and keeps the nine permission bits.
        EXPECT_EQ(info.st_mode & 0777, 0700u) << level;
    }
}

TEST_F(HomeDirs, RelativeHomesStayRelativeToTheCurrentDirectory) {
    // The current directory belongs to the whole process, so it is changed through a guard and the
    // results are checked by absolute path.
    ScopedCurrentDir cwd(dir_.path());
    {
        test::ScopedEnv env("QOR_HOME", "rel/home");
        // Compared as strings to show that the path is not made absolute: what it refers to
        // changes if the process later changes directory.
        EXPECT_EQ(home_dir().string(), "rel/home");
        EXPECT_EQ(owlery_dir().string(), "rel/home/owlery");
        EXPECT_TRUE(fs::is_directory(dir_.path() / "rel" / "home" / "owlery"));
    }
    // The POSIX rules skip a relative XDG_DATA_HOME; HOME may be relative.
    test::ScopedEnv xdg("XDG_DATA_HOME", "xdg");
    test::ScopedEnv home("HOME", "user");
    EXPECT_EQ(home_dir().string(), "user/.local/share/qor");
    EXPECT_TRUE(fs::is_directory(dir_.path() / "user" / ".local" / "share" / "qor"));
    // A skipped base must not be created as a side effect of being considered.
    EXPECT_FALSE(fs::exists(dir_.path() / "xdg"));
}

TEST_F(HomeDirs, DefaultHomeIsCreatedWhenQorHomeIsUnusable) {
    // Empty and not unset, so this exercises the fall through to the default bases. It stays in
    // force for both halves of the test.
    test::ScopedEnv empty_qor_home("QOR_HOME", "");
    {
        test::ScopedEnv xdg("XDG_DATA_HOME", (dir_.path() / "data").string());
        EXPECT_EQ(home_dir(), dir_.path() / "data" / "qor");
        EXPECT_TRUE(fs::is_directory(dir_.path() / "data" / "qor"));
    }
    // XDG_DATA_HOME is unset again once the block above ends, so HOME is now the only base left.
    test::ScopedEnv home("HOME", (dir_.path() / "user").string());
    EXPECT_EQ(home_dir(), dir_.path() / "user" / ".local" / "share" / "qor");
    EXPECT_TRUE(fs::is_directory(dir_.path() / "user" / ".local" / "share" / "qor"));
}

TEST_F(HomeDirs, NoHomeBaseIsFatal) {
    EXPECT_EQ(fatal_message_of([] { (void)home_dir(); }), "XDG_DATA_HOME or HOME must be set: NotPresent");
    // The settings path lies under the home, so it fails with the same message and adds none of
    // its own.
    EXPECT_EQ(fatal_message_of([] { (void)sync_settings_path(); }), "XDG_DATA_HOME or HOME must be set: NotPresent");
}

TEST_F(HomeDirs, UncreatableDirectoriesAreFatalWithTheirCause) {
    // A regular file used as a parent makes directory creation fail with "not a directory". Unlike
    // removed permissions, this also works when the tests run as root.
    const fs::path file = dir_.path() / "file";
    test::write_file(file, "x");
    // Built with describe_error so that the expectation does not spell out the system's wording.
    const std::string not_a_directory = describe_error(std::make_error_code(std::errc::not_a_directory));
    {
        test::ScopedEnv env("QOR_HOME", (file / "home").string());
        EXPECT_EQ(fatal_message_of([] { (void)home_dir(); }),
                  "Failed to create QOR_HOME directory: " + not_a_directory);
    }
    {
        // Here the home would be file / "qor", so the failure comes from the default base and
        // carries the other message.
        test::ScopedEnv xdg("XDG_DATA_HOME", file.string());
        EXPECT_EQ(fatal_message_of([] { (void)home_dir(); }),
                  "Failed to create qor home directory: " + not_a_directory);
    }
    // A regular file as the home exists, so it is the home; the owlery cannot go under it.
    test::ScopedEnv env("QOR_HOME", file.string());
    EXPECT_EQ(home_dir(), file);
    // Succeeds because it only joins a name to the home; nothing below the home is touched.
    EXPECT_EQ(sync_settings_path(), file / "settings.json");
    EXPECT_EQ(fatal_message_of([] { (void)owlery_dir(); }), "Failed to create owlery directory: " + not_a_directory);
    // A perch path goes through the owlery first, so the error is the owlery's.
    EXPECT_EQ(fatal_message_of([] { (void)flat_perch_dir("owl"); }),
              "Failed to create owlery directory: " + not_a_directory);
    // The failed attempts must not have replaced or truncated the file.
    EXPECT_EQ(test::read_file(file), "x");
}

// The environment is read again on each call. A home cached from the first call would make the
// second block return a path under "first".
TEST_F(HomeDirs, EachCallFollowsTheCurrentQorHome) {
    const fs::path first = dir_.path() / "first";
    const fs::path second = dir_.path() / "second";
    {
        test::ScopedEnv env("QOR_HOME", first.string());
        EXPECT_EQ(home_dir(), first);
    }
    {
        test::ScopedEnv env("QOR_HOME", second.string());
        EXPECT_EQ(owlery_dir(), second / "owlery");
    }
    EXPECT_TRUE(fs::is_directory(first));
    // Only home_dir ran while "first" was the home, so no owlery belongs there.
    EXPECT_FALSE(fs::exists(first / "owlery"));
    EXPECT_TRUE(fs::is_directory(second / "owlery"));
}

struct PlaceCase {
    const char* what;
    // A function and not a ready path, because it must run after the loop has set QOR_HOME for its
    // case.
    std::function<fs::path()> operation;
    std::vector<std::string> expected_below_home;  // components of the returned path
    std::vector<std::string> home_entries;         // what exists in the home afterwards
};

// The perch functions return where a perch would be without creating it, so asking for a path
// leaves no empty perch behind.
TEST_F(HomeDirs, PlacesUnderTheHomeCreateOnlyTheHomeAndOwlery) {
    const std::vector<PlaceCase> cases = {
        {"owlery_dir", [] { return owlery_dir(); }, {"owlery"}, {"owlery"}},
        {"flat_perch_dir", [] { return flat_perch_dir("render-owl").value(); }, {"owlery", "render-owl"}, {"owlery"}},
        {"nested_perch_dir",
         [] { return nested_perch_dir("render-owl", "render-owl-w3").value(); },
         {"owlery", "render-owl", "nested", "render-owl-w3"},
         {"owlery"}},
        {"non-ASCII owl id",
         [] { return flat_perch_dir("eule-\xc3\xa9").value(); },
         {"owlery", "eule-\xc3\xa9"},
         {"owlery"}},
        {"sync_settings_path", [] { return sync_settings_path(); }, {"settings.json"}, {}},
    };
    for (const PlaceCase& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir base;
        // Two levels are absent, so each operation has to create the home by itself.
        const fs::path home = base.path() / "missing" / "home";
        test::ScopedEnv env("QOR_HOME", home.string());
        fs::path expected = home;
        // For the nested perch this builds home/owlery/render-owl/nested/render-owl-w3.
        for (const std::string& component : c.expected_below_home) expected /= component;

        // This call does the creating, so it must come before the checks of the file system below.
        EXPECT_EQ(c.operation().string(), expected.string());
        ASSERT_TRUE(fs::is_directory(home));
        EXPECT_EQ(entries_of(home), c.home_entries);
        // The settings case creates no owlery, and listing a directory that does not exist would
        // throw.
        if (!c.home_entries.empty()) {
            EXPECT_TRUE(entries_of(home / "owlery").empty());
        }
    }
}

}  // namespace
}  // namespace qor
