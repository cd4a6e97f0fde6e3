/*
 * Checks how the shape of an agent id decides its kind, its parent and the directory of its perch.
 * One table of ids drives the first three tests, which take each id through kind and parent
 * inference, then perch_dir_for, then Perch::of, so the two path routes are held to the same
 * answers. The later tests pass forced kinds, unsafe ids and bare names straight to the functions
 * below those routes. Tests that build paths set up a temporary home first, and two of them name a
 * home that does not exist, to show that asking for a path creates nothing.
 */
#include <qor/perch_path.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/owlery_places.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace qor {
namespace {

namespace fs = std::filesystem;

// Gives a kind as text, so that a failed comparison prints "Worker" against "Self_" and not two
// bare values. The switch has no default, which lets a compiler warn when a new enumerator is not
// handled here.
const char* kind_name(PerchKind kind) {
    switch (kind) {
        case PerchKind::Self_: return "Self_";
        case PerchKind::Vantil: return "Vantil";
        case PerchKind::Worker: return "Worker";
        case PerchKind::Spine: return "Spine";
        case PerchKind::Touch: return "Touch";
    }
    // Reached only by a value that is none of the enumerators above. Two such values would compare
    // equal as "?".
    return "?";
}

// One id with the answers expected for it. A nested kind has a parent and three components: the
// parent, "nested" and the id. A flat kind has no parent and the id as its one component. An empty
// perch marks an id that has no directory, which the path tests treat apart.
struct PerchCase {
    std::string id;
    PerchKind kind;
    std::optional<std::string> parent;
    std::vector<std::string> perch;  // components under the owlery
};

// The documented examples, followed by the edge cases around each rule.
const std::vector<PerchCase>& perch_cases() {
    // Built on the first call and shared by the tests after that. Only the last suffix is taken
    // off: "a-w1-w22" is a worker of "a-w1", and that parent is not split again, so the perch is
    // a-w1/nested/a-w1-w22 and not one level deeper. The id with 23 digits does not fit in 64
    // bits, so a check that parsed the number instead of looking at its characters would fail
    // there.
    static const std::vector<PerchCase> cases = {
        {"render-owl", PerchKind::Self_, std::nullopt, {"render-owl"}},
        {"render-owl-vantil", PerchKind::Vantil, "render-owl", {"render-owl", "nested", "render-owl-vantil"}},
        {"render-owl-w3", PerchKind::Worker, "render-owl", {"render-owl", "nested", "render-owl-w3"}},
        {"render-owl-w007", PerchKind::Worker, "render-owl", {"render-owl", "nested", "render-owl-w007"}},
        {"render-owl-spine", PerchKind::Spine, std::nullopt, {"render-owl-spine"}},
        {"render-owl-touch", PerchKind::Touch, std::nullopt, {"render-owl-touch"}},
        {"a-w1-w22", PerchKind::Worker, "a-w1", {"a-w1", "nested", "a-w1-w22"}},
        {"a-w1-vantil", PerchKind::Vantil, "a-w1", {"a-w1", "nested", "a-w1-vantil"}},
        {"a-vantil-w2", PerchKind::Worker, "a-vantil", {"a-vantil", "nested", "a-vantil-w2"}},
        {"a-w1-spine", PerchKind::Spine, std::nullopt, {"a-w1-spine"}},
        {"owl-w", PerchKind::Self_, std::nullopt, {"owl-w"}},
        {"owl-w7x", PerchKind::Self_, std::nullopt, {"owl-w7x"}},
        {"owl-W7", PerchKind::Self_, std::nullopt, {"owl-W7"}},
        {"-w7", PerchKind::Self_, std::nullopt, {"-w7"}},
        {"-vantil", PerchKind::Self_, std::nullopt, {"-vantil"}},
        // A suffix alone fails its own length test and every later rule.
        {"-spine", PerchKind::Self_, std::nullopt, {"-spine"}},
        {"-touch", PerchKind::Self_, std::nullopt, {"-touch"}},
        {"x-w7", PerchKind::Worker, "x", {"x", "nested", "x-w7"}},
        {"owl-w0", PerchKind::Worker, "owl", {"owl", "nested", "owl-w0"}},
        {"owl-w000123", PerchKind::Worker, "owl", {"owl", "nested", "owl-w000123"}},
        {"owl-w18446744073709551616123", PerchKind::Worker, "owl", {"owl", "nested", "owl-w18446744073709551616123"}},
        // Only the last "-w" counts, and only ASCII digits may follow it.
        {"a-w1-vantil-w", PerchKind::Self_, std::nullopt, {"a-w1-vantil-w"}},
        {"owl-w\xd9\xa3", PerchKind::Self_, std::nullopt, {"owl-w\xd9\xa3"}},
        {"owl-w1 ", PerchKind::Self_, std::nullopt, {"owl-w1 "}},
        {"owl-w-1", PerchKind::Self_, std::nullopt, {"owl-w-1"}},
        // Case counts for the suffixes too.
        {"owl-VANTIL", PerchKind::Self_, std::nullopt, {"owl-VANTIL"}},
        {"owl-Spine", PerchKind::Self_, std::nullopt, {"owl-Spine"}},
        {"xvantil", PerchKind::Self_, std::nullopt, {"xvantil"}},
        {"x-vantil", PerchKind::Vantil, "x", {"x", "nested", "x-vantil"}},
        {"x-spine-touch", PerchKind::Touch, std::nullopt, {"x-spine-touch"}},
        {"x-touch-vantil", PerchKind::Vantil, "x-touch", {"x-touch", "nested", "x-touch-vantil"}},
        {"", PerchKind::Self_, std::nullopt, {}},
    };
    // The vector is static, so the reference stays valid after the return and the tests can loop
    // over it directly.
    return cases;
}

// Uses no home and no files: these functions work on the id's text alone.
TEST(PerchPath, KindAndParentFollowTheShapeOfTheId) {
    for (const PerchCase& c : perch_cases()) {
        SCOPED_TRACE("id \"" + c.id + "\"");
        const PerchKind kind = infer_perch_kind(c.id);
        EXPECT_STREQ(kind_name(kind), kind_name(c.kind));
        // is_worker_id has to agree with infer_perch_kind on each id, near misses such as
        // "owl-w7x" included.
        EXPECT_EQ(is_worker_id(c.id), c.kind == PerchKind::Worker);
        // A kind nests exactly when the table gives a parent. A new row that breaks this pairing
        // fails here, whatever its paths are.
        EXPECT_EQ(kind_nests(kind), c.parent.has_value());
        // Gets the inferred kind, not the expected one, so a wrong kind above can make this line
        // fail as well.
        EXPECT_EQ(infer_parent_id(c.id, kind), c.parent);
    }
}

TEST(PerchPath, PerchDirIsFlatOrNestedUnderTheImmediateParent) {
    // Must stay alive through the loop, because the expected paths lie under it and perch_dir_for
    // takes no home as an argument.
    const test::TempHome home;
    const fs::path owlery = home.path() / "owlery";
    for (const PerchCase& c : perch_cases()) {
        // With no components the expected path would be the owlery itself. That the empty id is
        // refused is checked in the tests below.
        if (c.id.empty()) continue;
        SCOPED_TRACE("id \"" + c.id + "\"");
        fs::path expected = owlery;
        // Ids are UTF-8, whatever the system's narrow encoding is.
        for (const std::string& component : c.perch) expected /= std::u8string(component.begin(), component.end());
        const PerchPathResult perch = perch_dir_for(c.id);
        // A name the platform reserves (on Windows one ending in a space or a dot, say) would
        // not be the directory it spells, so it is refused there.
        const bool reserved = std::any_of(c.perch.begin(), c.perch.end(), [](const std::string& component) {
            return platform::is_reserved_path_component(component);
        });
        if (reserved) {
            EXPECT_FALSE(perch) << "a reserved name is refused";
            continue;
        }
        ASSERT_TRUE(perch) << perch.error().describe();
        EXPECT_EQ(perch.value(), expected);
    }
    // The home and owlery directories are made; no perch is.
    EXPECT_TRUE(fs::is_directory(owlery));
    EXPECT_TRUE(fs::is_empty(owlery));
}

TEST(PerchPath, RelativePathChoosesAndRefusesAsPerchDirForAndCreatesNothing) {
    test::TempDir base;
    // Only named here, never created, so that the last check can tell whether a call made it.
    const fs::path home = base.path() / "home";
    const test::ScopedEnv env("QOR_HOME", home.string());
    for (const PerchCase& c : perch_cases()) {
        SCOPED_TRACE("id \"" + c.id + "\"");
        const Result<Perch, UnsafeAgentId> perch = Perch::of(Home::resolve(), c.id);
        // The empty id needs its own test: any_of over an empty list is false and would count it
        // as accepted.
        const bool refused = c.perch.empty() ||
                             std::any_of(c.perch.begin(), c.perch.end(), [](const std::string& part) {
                                 return platform::is_reserved_path_component(part);
                             });
        if (refused) {
            EXPECT_FALSE(perch);
            continue;
        }
        fs::path expected;
        for (const std::string& component : c.perch) expected /= std::u8string(component.begin(), component.end());
        ASSERT_TRUE(perch) << perch.error().describe();
        // The relative path starts below the owlery: for "x-w7" it is x/nested/x-w7, and dir()
        // puts the home and "owlery" before it.
        EXPECT_EQ(perch->relative_dir(), expected);
        EXPECT_EQ(perch->dir(), home / "owlery" / expected);
        EXPECT_EQ(perch->spool_file(), home / "owlery" / expected / "spool.db");
        EXPECT_EQ(perch->marker_file(), home / "owlery" / expected / ".has-messages");
    }
    // The role tells which name was refused. "..-w1" is one good component itself, but its parent
    // is "..", so the parent is blamed. In "a/b-vantil" both the id and the parent "a/b" hold a
    // slash, and the id is the one reported. std::pair deduces const char* for literals of
    // different lengths, which gives the list the single element type it needs.
    for (const auto& [id, role] : {std::pair{"../up", "agent id"}, std::pair{"..-w1", "parent id"},
                                   std::pair{"a/b-vantil", "agent id"}, std::pair{"a/c-w2", "agent id"},
#ifdef _WIN32
                                   std::pair{"a:b-w2", "agent id"},
#endif
                                   std::pair{"", "agent id"}}) {
        SCOPED_TRACE(id);
        const Result<Perch, UnsafeAgentId> perch = Perch::of(Home::resolve(), id);
        // The streamed text is evaluated only when the assertion fails, that is when there is a
        // value to read.
        ASSERT_FALSE(perch) << perch->dir();
        EXPECT_EQ(perch.error().role, role);
    }
    EXPECT_FALSE(fs::exists(home)) << "nothing is created, not even the home";
}

// The kind passed in picks the suffix to remove, and the id must really end in it. If it doesn't,
// there is no parent, even when the id has the shape of another kind.
TEST(PerchPath, ParentInferenceChecksTheGivenKindAgainstTheId) {
    EXPECT_EQ(infer_parent_id("render-owl", PerchKind::Vantil), std::nullopt);
    EXPECT_EQ(infer_parent_id("render-owl", PerchKind::Worker), std::nullopt);
    EXPECT_EQ(infer_parent_id("owl-w", PerchKind::Worker), std::nullopt);
    EXPECT_EQ(infer_parent_id("-w7", PerchKind::Worker), std::nullopt);
    EXPECT_EQ(infer_parent_id("owl-w7x", PerchKind::Worker), std::nullopt);
    // By its shape this is a worker, but Self_ removes no suffix, so the shape is not consulted.
    EXPECT_EQ(infer_parent_id("render-owl-w3", PerchKind::Self_), std::nullopt);
    EXPECT_EQ(infer_parent_id("render-owl-vantil", PerchKind::Spine), std::nullopt);
    EXPECT_EQ(infer_parent_id("render-owl-vantil", PerchKind::Touch), std::nullopt);
    // With the kind forced, the suffix alone leaves an empty parent id.
    EXPECT_EQ(infer_parent_id("-vantil", PerchKind::Vantil), std::optional<std::string>(""));
    // "-vantil" stands in the middle here and not at the end, so only the Worker rule on the next
    // line matches. It removes "-w2" and leaves "a-vantil".
    EXPECT_EQ(infer_parent_id("a-vantil-w2", PerchKind::Vantil), std::nullopt);
    EXPECT_EQ(infer_parent_id("a-vantil-w2", PerchKind::Worker), std::optional<std::string>("a-vantil"));
}

TEST(PerchPath, KindNestsOnlyForVantilAndWorker) {
    EXPECT_FALSE(kind_nests(PerchKind::Self_));
    EXPECT_TRUE(kind_nests(PerchKind::Vantil));
    EXPECT_TRUE(kind_nests(PerchKind::Worker));
    EXPECT_FALSE(kind_nests(PerchKind::Spine));
    EXPECT_FALSE(kind_nests(PerchKind::Touch));
}

// Ids that would put a perch path outside the owlery, or not one level below it, as the owl
// id of either kind of perch or as the parent id of a nested one.
TEST(PerchPath, PathsRefuseIdsThatAreNotOneSafeComponent) {
    test::TempDir base;
    const fs::path home = base.path() / "home";
    const test::ScopedEnv env("QOR_HOME", home.string());
    // Joining an absolute path with operator/ drops everything to its left, so an id like this
    // would replace the owlery instead of extending it.
    const std::string outside = (base.path() / "elsewhere").string();
    // The explicit length 3 keeps the null byte: built from the bare literal, the string would end
    // after "a". The run of 256 letters is one over the limit of 255.
    const std::string unsafe[] = {"/etc", outside, "..", "../up", ".", "", "a/b", std::string(256, 'a'),
                                  std::string("a\0b", 3),
#ifdef _WIN32
                                  "a\\b", "x:y",
#endif
    };
    for (const std::string& id : unsafe) {
        SCOPED_TRACE("id \"" + id + "\"");
        const PerchPathResult flat = flat_perch_dir(id);
        ASSERT_FALSE(flat) << flat.value();
        EXPECT_EQ(flat.error().role, "agent id");
        EXPECT_EQ(flat.error().id, id);
        // The other argument is a good name in both nested calls, so the role in the error can
        // only come from the id under test.
        const PerchPathResult nested_child = nested_perch_dir("parent", id);
        ASSERT_FALSE(nested_child) << nested_child.value();
        EXPECT_EQ(nested_child.error().role, "agent id");
        const PerchPathResult nested_parent = nested_perch_dir(id, "child-w1");
        ASSERT_FALSE(nested_parent) << nested_parent.value();
        EXPECT_EQ(nested_parent.error().role, "parent id");
        // The error carries the refused parent and not "child-w1", the id that was asked for.
        EXPECT_EQ(nested_parent.error().id, id);
    }
    // Through perch_dir_for, as the id itself and as the parent its shape names.
    const std::pair<std::string, std::string> inferred[] = {{"/etc", "agent id"},
                                                            {"../up", "agent id"},
                                                            {"..-w1", "parent id"},
                                                            {".-vantil", "parent id"}};
    for (const auto& [id, role] : inferred) {
        SCOPED_TRACE("id \"" + id + "\"");
        const PerchPathResult perch = perch_dir_for(id);
        ASSERT_FALSE(perch) << perch.value();
        EXPECT_EQ(perch.error().role, role);
    }
    EXPECT_EQ(flat_perch_dir("/etc").error().describe(), "agent id \"/etc\" is not a single safe path component");
    EXPECT_FALSE(fs::exists(home)) << "a refused id creates nothing, not even the home";
}

// The size in bytes is that of the text times the count: 128 copies of the two-byte "\xc3\xa9"
// make 256 bytes but only 128 UTF-16 units, which is why the limits below differ by platform.
std::string repeated(std::string_view text, std::size_t times) {
    std::string result;
    for (std::size_t i = 0; i < times; ++i) result += text;
    return result;
}

TEST(PerchPath, PerchNameRefusesWhatCannotBeOneDirectoryInTheOwlery) {
    // The answer is for the id as a bare name, without its parent. "..-w1" therefore passes here,
    // while perch_dir_for refuses it.
    struct Case {
        std::string id;
        bool safe;
    };
    const Case cases[] = {
        {"render-owl", true},
        {"render-owl-vantil", true},
        {"..-w1", true},  // the id itself is fine; its parent ".." is not
#ifdef _WIN32
        {"...", false},  // Windows drops trailing dots from a name
#else
        {"...", true},
#endif
        {".hidden", true},
        {"owl \xc3\xa9", true},
        {std::string(255, 'a'), true},  // the file system's name limit
        {std::string(256, 'a'), false},
#ifdef _WIN32
        {repeated("\xc3\xa9", 255), true},  // Windows counts UTF-16 units, not bytes
        {repeated("\xc3\xa9", 256), false},
#else
        {repeated("\xc3\xa9", 127), true},  // POSIX counts bytes: 254
        {repeated("\xc3\xa9", 128), false},
#endif
        {"", false},
        {".", false},
        {"..", false},
        {"../x", false},
        {"a/b", false},
        {"/abs", false},
#ifdef _WIN32
        {"a\\b", false},
        {"x:y", false},
        {"C:", false},
#else
        // Ordinary characters on POSIX, where only '/' separates.
        {"a\\b", true},
        {"x:y", true},
        {"C:", true},
#endif
        {std::string("a\0b", 3), false},
        {std::string(1, '\0'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("id \"" + c.id + "\"");
        EXPECT_EQ(is_perch_name(c.id), c.safe);
    }
}

}  // namespace
}  // namespace qor
