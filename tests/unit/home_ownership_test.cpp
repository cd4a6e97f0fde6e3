// A home is used only when it is the user's own: the home, the owlery, a perch and the files
// in them, owned by the user and writable by no one else; a link the user made leads on to
// what is judged by the same rule. This user's own cases, which need no root; other users'
// are in other_users_test.cpp.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <qor/fatal_error.h>
#include <qor/owlery.h>
#include <qor/spool.h>

#include "platform/path_owner.h"
#include "support/test_support.h"
#include "unit/sqlite_probe.h"

namespace qor {
namespace {

namespace fs = std::filesystem;

// Drives the ownership rule first through the library's own calls and then directly. Each case
// builds one layout under a fresh temporary directory and returns the path a refusal must name.
// The first test points QOR_HOME at root / "home" and expects either that settings and spool both
// work, or that a FatalError names that path. The second test calls the check itself, so it can
// also pin the wording of the reason and the answer for names that do not exist.
struct HomeCase {
    const char* name;
    // Makes the home at root / "home", and what else the case needs; returns the place that
    // the refusal names, or nothing when the home is to be used.
    std::function<std::optional<fs::path>(const fs::path& root)> make;
};

// The four layouts that must be accepted come first and return nullopt; the five that must be
// refused follow.
std::vector<HomeCase> home_cases() {
    return {
        {"a private home",
         [](const fs::path& root) -> std::optional<fs::path> {
             fs::create_directory(root / "home");
             // The mode is set explicitly because a new directory's mode depends on the umask:
             // under 002 it would be 0775, which the group may write.
             fs::permissions(root / "home", fs::perms::owner_all);
             return std::nullopt;
         }},
        {"a missing home, which qor makes private",
         [](const fs::path&) -> std::optional<fs::path> { return std::nullopt; }},
        {"a home readable by others, which qor never relies on being secret",
         [](const fs::path& root) -> std::optional<fs::path> {
             fs::create_directory(root / "home");
             // This is mode 0755: others may list and enter the home, but the write bits that the
             // rule looks at are absent.
             fs::permissions(root / "home", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                fs::perms::others_read | fs::perms::others_exec);
             return std::nullopt;
         }},
        {"a link the user made to a home on another disk",
         [](const fs::path& root) -> std::optional<fs::path> {
             fs::create_directory(root / "elsewhere");
             fs::permissions(root / "elsewhere", fs::perms::owner_all);
             fs::create_directory_symlink(root / "elsewhere", root / "home");
             return std::nullopt;
         }},
        {"a home that others may write",
         [](const fs::path& root) -> std::optional<fs::path> {
             fs::create_directory(root / "home");
             // Asking for 0777 at creation would not be enough, since the umask strips write bits;
             // setting the permissions afterwards does not go through it.
             fs::permissions(root / "home", fs::perms::all);
             return root / "home";
         }},
        {"a link the user made to a directory that others may write",
         [](const fs::path& root) -> std::optional<fs::path> {
             fs::create_directory(root / "shared");
             fs::permissions(root / "shared", fs::perms::all);
             fs::create_directory_symlink(root / "shared", root / "home");
             // The refusal names the link, the path that QOR_HOME holds, and not root / "shared",
             // where the open permissions really are.
             return root / "home";
         }},
        {"an owlery that others may write",
         [](const fs::path& root) -> std::optional<fs::path> {
             fs::create_directories(root / "home" / "owlery");
             // The home itself must pass, or the refusal would name it and the owlery would never
             // be what the case tests.
             fs::permissions(root / "home", fs::perms::owner_all);
             fs::permissions(root / "home" / "owlery", fs::perms::all);
             return root / "home" / "owlery";
         }},
        {"a spool that others may write",
         [](const fs::path& root) -> std::optional<fs::path> {
             fs::create_directories(root / "home" / "owlery" / "own-owl");
             fs::permissions(root / "home", fs::perms::owner_all);
             fs::permissions(root / "home" / "owlery", fs::perms::owner_all);
             test::write_file(root / "home" / "owlery" / "own-owl" / "spool.db", "");
             // Mode 0602 lets others write but not read, so the write bit alone must be enough for
             // a refusal.
             fs::permissions(root / "home" / "owlery" / "own-owl" / "spool.db",
                             fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
             return root / "home" / "owlery" / "own-owl" / "spool.db";
         }},
        {"settings that others may write",
         [](const fs::path& root) -> std::optional<fs::path> {
             fs::create_directory(root / "home");
             fs::permissions(root / "home", fs::perms::owner_all);
             // The content is well-formed JSON, so the expected refusal has to come from the
             // file's mode and not from parsing.
             test::write_file(root / "home" / "settings.json", R"({"sync": {"state": "declined"}})");
             fs::permissions(root / "home" / "settings.json", fs::perms::owner_read | fs::perms::owner_write |
                                                                  fs::perms::others_read | fs::perms::others_write);
             return root / "home" / "settings.json";
         }},
    };
}

// A refused home must stop every door tried here before it does its work, while an accepted one
// must carry a message all the way through the spool.
TEST(HomeOwnership, OnlyAHomeThatIsTheUsersOwnIsUsed) {
    for (const HomeCase& c : home_cases()) {
        SCOPED_TRACE(c.name);
        const test::TempDir root;
        const std::optional<fs::path> refused = c.make(root.path());
        const test::ScopedEnv env("QOR_HOME", (root.path() / "home").string());
        if (!refused) {
            EXPECT_NO_THROW((void)load_sync_settings());
            // The root is new for each case, so this is the only message in the spool and the take
            // below must return exactly one, although it allows ten.
            EXPECT_STORE_OK(spool_enqueue("own-owl", "me", "kept"));
            const StoreResult<std::vector<SpoolMessage>> taken = spool_take("own-owl", 10);
            ASSERT_STORE_OK(taken);
            EXPECT_EQ(taken.value().size(), 1u);
            continue;
        }
        // The prefix stops at the opening bracket, so the path is matched in full and the reason
        // after it is left open.
        const std::string expected = "qor home is not yours: " + refused->string() + " (";
        for (const auto& [door, call] : std::vector<std::pair<const char*, std::function<void()>>>{
                 {"spool_enqueue", [] { (void)spool_enqueue("own-owl", "me", "never written"); }},
                 {"load_sync_settings", [] { (void)load_sync_settings(); }}}) {
            SCOPED_TRACE(door);
            const bool settings_door = std::string(door) == "load_sync_settings";
            // Loading settings does not depend on the owlery, so the owlery and spool cases are
            // tried through spool_enqueue alone. The reverse does not hold: settings.json writable
            // by others must make spool_enqueue refuse too.
            if (settings_door && refused->string().find("owlery") != std::string::npos) continue;
            try {
                call();
                // Reached only when the call returned normally. It records the failure without
                // throwing, so the other door and the later cases still run.
                ADD_FAILURE() << "no refusal";
            } catch (const FatalError& error) {
                EXPECT_TRUE(std::string(error.what()).starts_with(expected)) << error.what();
                // The search is case-sensitive, so the lower-case "qor home" in the prefix cannot
                // satisfy it.
                EXPECT_NE(std::string(error.what()).find("QOR_HOME"), std::string::npos) << "the fix is named";
            }
        }
    }
}

// The rule itself, on the kinds of names a home holds.
TEST(HomeOwnership, TheRuleJudgesTheNameAndWhereALinkLeads) {
    const test::TempDir root;
    const fs::path own = root.path() / "own";
    fs::create_directory(own);
    fs::permissions(own, fs::perms::owner_all);
    fs::create_directory(root.path() / "open");
    fs::permissions(root.path() / "open", fs::perms::all);
    fs::create_symlink(own, root.path() / "to-own");
    fs::create_symlink(root.path() / "open", root.path() / "to-open");
    // The target is never created, so the link exists while what it points to does not.
    fs::create_symlink(root.path() / "missing", root.path() / "dangling");

    // The check has two layers: the outer result says whether the lookup worked, the inner
    // optional holds the problem or nothing. A failed lookup becomes the text "lookup failed", so
    // it can never pass for the nullopt that means no problem.
    const auto problem = [](const fs::path& path) {
        const auto found = platform::ownership_problem(path);
        EXPECT_TRUE(found) << path;
        return found ? found.value() : std::optional<std::string>{"lookup failed"};
    };
    EXPECT_EQ(problem(own), std::nullopt);
    EXPECT_EQ(problem(root.path() / "to-own"), std::nullopt);
    // A name that does not exist is no problem, which is what lets a first run create its home.
    EXPECT_EQ(problem(root.path() / "nothing here"), std::nullopt);
    EXPECT_EQ(problem(root.path() / "dangling"), std::nullopt) << "a link of ours that leads nowhere holds nothing";
    EXPECT_EQ(problem(root.path() / "open"), "writable by others");
    // The same open directory gives a different reason when reached through a link, telling the
    // user that the target is at fault and not the link.
    EXPECT_EQ(problem(root.path() / "to-open"), "leads to a file writable by others");
}

}  // namespace
}  // namespace qor
