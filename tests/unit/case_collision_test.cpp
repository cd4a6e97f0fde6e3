// Agent ids that differ only in case are different agents, and never share a perch: on a file
// system that keeps case apart they get three directories, and on one that ignores case
// (Windows, under Wine too; macOS by default) the second and third are refused with the
// StoreError of kind CaseCollision, before anything is written for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <qor/owlery.h>
#include <qor/perch_path.h>
#include <qor/spool.h>
#include <qor/store_error.h>

#include "common/owlery_places.h"
#include "platform/platform.h"
#include "support/temp_dir.h"
#include "support/test_support.h"

namespace qor {
namespace {

namespace fs = std::filesystem;

// True when the directory of home holds a name the file system finds in another case.
bool file_system_ignores_case(const fs::path& dir) {
    const fs::path probe = dir / "Case-Probe";
    fs::create_directories(probe);
    const bool ignores = fs::exists(dir / "case-probe");
    fs::remove(probe);
    return ignores;
}

// A file system that ignores case, stood in for by a lookup that reports one stored name.
std::optional<std::string> stored_as_owl_a(const fs::path& path) {
    if (path.filename() == "owl-a" || path.filename() == "OWL-A") return std::string("Owl-A");
    return std::nullopt;
}
std::optional<std::string> stored_as_asked(const fs::path&) { return std::nullopt; }
std::optional<std::string> stored_as_other(const fs::path&) { return std::string("Other"); }
std::optional<std::string> parent_stored_as_boss(const fs::path& path) {
    if (path.filename() == "BOSS") return std::string("Boss");
    return std::nullopt;
}

TEST(CaseCollision, ALevelStoredUnderAnotherSpellingIsRefusedNamingBothIds) {
    test::TempHome temp;
    const Home home = Home::resolve();
    fs::create_directories(home.owlery() / "owl-a");
    fs::create_directories(home.owlery() / "BOSS" / NESTED_DIR_NAME / "BOSS-vantil");

    struct Case {
        std::string id;
        StoredNameLookup lookup;
        std::optional<std::string> existing;  // the other spelling named, or none: no collision
    };
    const std::vector<Case> cases = {
        {"owl-a", stored_as_owl_a, "Owl-A"},
        {"owl-a", stored_as_asked, std::nullopt},
        // A perch that does not exist yet collides with nothing, whatever the lookup says.
        {"owl-b", stored_as_other, std::nullopt},
        // A nested id whose parent's perch is stored in another case: the directory is named.
        {"BOSS-vantil", parent_stored_as_boss, "Boss"},
        {"BOSS-vantil", stored_as_asked, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const Result<Perch, UnsafeAgentId> perch = Perch::of(home, c.id);
        ASSERT_TRUE(perch);
        const std::optional<StoreError> collision = perch_case_collision(home, perch.value(), c.lookup);
        ASSERT_EQ(collision.has_value(), c.existing.has_value());
        if (!collision) continue;
        EXPECT_EQ(collision->kind, StoreError::Kind::CaseCollision);
        const std::string said = collision->describe();
        EXPECT_NE(said.find("case_collision"), std::string::npos) << said;
        EXPECT_NE(said.find("\"" + c.id + "\""), std::string::npos) << said;
        EXPECT_NE(said.find("\"" + *c.existing + "\""), std::string::npos) << said;
    }
}

TEST(CaseCollision, IdsThatDifferOnlyInCaseNeverShareAPerch) {
    test::TempHome temp;
    const Home home = Home::resolve();
    home.create_owlery();
    const bool ignores_case = file_system_ignores_case(home.owlery());

    ASSERT_TRUE(spool_enqueue("Owl-A", "sender", "first"));
    for (const std::string id : {"owl-a", "OWL-A"}) {
        SCOPED_TRACE(id);
        const StoreResult<> queued = spool_enqueue(id, "sender", "for " + id);
        if (!ignores_case) {
            // Three agents, three perches, each with its own message.
            ASSERT_TRUE(queued) << queued.error().describe();
            continue;
        }
        ASSERT_FALSE(queued);
        EXPECT_EQ(queued.error().kind, StoreError::Kind::CaseCollision);
        EXPECT_NE(queued.error().describe().find("\"Owl-A\""), std::string::npos) << queued.error().describe();
        // The reading side refuses too, rather than show another agent's mail.
        const auto pending = spool_pending(id, 10);
        ASSERT_FALSE(pending);
        EXPECT_EQ(pending.error().kind, StoreError::Kind::CaseCollision);
    }
    const auto first = spool_pending("Owl-A", 10);
    ASSERT_TRUE(first) << first.error().describe();
    ASSERT_EQ(first.value().size(), 1u) << "no message of another spelling may land in Owl-A's perch";
    EXPECT_EQ(first.value()[0].body, "first");

    std::vector<std::string> perches;
    for (const fs::directory_entry& entry : fs::directory_iterator(home.owlery()))
        if (entry.is_directory()) perches.push_back(entry.path().filename().string());
    std::sort(perches.begin(), perches.end());
    if (ignores_case) {
        EXPECT_EQ(perches, std::vector<std::string>{"Owl-A"});
    } else {
        EXPECT_EQ(perches, (std::vector<std::string>{"OWL-A", "Owl-A", "owl-a"}));
    }
}

// The platform's own look-up: a name stored as asked is never reported, and on a file system
// that ignores case the stored spelling is.
TEST(CaseCollision, StoredNameIsReportedOnlyWhenItDiffers) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "Owl-A");
    EXPECT_EQ(platform::stored_name_if_different(dir.path() / "Owl-A"), std::nullopt);
    EXPECT_EQ(platform::stored_name_if_different(dir.path() / "missing"), std::nullopt);
    const std::optional<std::string> other = platform::stored_name_if_different(dir.path() / "owl-a");
    if (file_system_ignores_case(dir.path())) {
        EXPECT_EQ(other, std::optional<std::string>("Owl-A"));
    } else {
        EXPECT_EQ(other, std::nullopt);
    }
}

}  // namespace
}  // namespace qor
