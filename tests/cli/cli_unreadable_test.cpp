// What the inspections do with a home, an owlery, a perch, a spool.db or a settings file that
// is there but cannot be read: a failure that names it, never an empty answer. Loops of links
// are tried as this user; permissions as the user nobody, since the tests run as root in CI and
// root reads everything.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/describe_error.h"
#include "cli/cli_fixture.h"

namespace qor::test {
namespace {

using Json = nlohmann::ordered_json;
using Args = std::vector<std::string>;

// Takes the wording from describe_error, so the expected messages below hold no literal system
// text.
std::string why(std::errc error) { return describe_error(std::make_error_code(error)); }

class CliUnreadable : public CliTest {
protected:
    // Gives the full path as text, the form in which the messages and the "perch" members show it;
    // the relative part may span several levels.
    std::string at(const std::string& relative) const { return (owlery() / relative).string(); }
};

TEST_F(CliUnreadable, ALoopOfLinksIsAFailureThatNamesIt) {
    const std::string loop = why(std::errc::too_many_symbolic_link_levels);
    // An owlery that is a link to itself.
    std::filesystem::create_directories(home());
    // A relative target is resolved in the directory that holds the link, so "owlery" inside the
    // home leads back to itself. The other loops in this test are built in the same way.
    std::filesystem::create_directory_symlink("owlery", owlery());
    const std::string owlery_err = "qor: cannot read the owlery " + owlery().string() + ": " + loop + "\n";
    // An owlery that cannot be read fails the command as a whole: even --json prints nothing,
    // whereas a single bad perch further down becomes an entry in the array.
    for (const Args& args : {Args{"spool", "count"}, Args{"spool", "count", "--json"}, Args{"spool", "list", "a"}}) {
        SCOPED_TRACE(args.back());
        const QorRun run = qor(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, owlery_err);
    }

    // A perch that is a link to itself, beside one that can be read.
    std::filesystem::remove(owlery());
    // The one readable spool: its single row is the 1 expected for both messages and undelivered
    // below, which shows that bad neighbours do not spoil a good entry.
    add_spool_row(owlery() / "good-owl", "peer", "hello", 1767225600);
    std::filesystem::create_directory_symlink("loop-owl", owlery() / "loop-owl");
    // And a nested perch that is one.
    std::filesystem::create_directories(owlery() / "good-owl" / "nested");
    std::filesystem::create_directory_symlink("good-owl-w1", owlery() / "good-owl" / "nested" / "good-owl-w1");
    const QorRun count = qor({"spool", "count", "--json"});
    EXPECT_EQ(count.status, 1);
    const std::string entry_error = "cannot read " + at("loop-owl") + ": " + loop;
    const std::string nested_error = "cannot read " + at("good-owl/nested/good-owl-w1") + ": " + loop;
    // One comparison covers the order of the entries and of their members. Unknown counts are null
    // and never 0, so a reader of the JSON cannot take a broken perch for an empty one. The marker
    // is null as well, because the perch itself could not be looked into.
    EXPECT_EQ(json_of(count), Json::array({Json{{"owl", "good-owl"},
                                                {"perch", at("good-owl")},
                                                {"messages", 1},
                                                {"undelivered", 1},
                                                {"marker", true},
                                                {"error", nullptr}},
                                           Json{{"owl", "good-owl-w1"},
                                                {"perch", at("good-owl/nested/good-owl-w1")},
                                                {"messages", nullptr},
                                                {"undelivered", nullptr},
                                                {"marker", nullptr},
                                                {"error", nested_error}},
                                           Json{{"owl", "loop-owl"},
                                                {"perch", at("loop-owl")},
                                                {"messages", nullptr},
                                                {"undelivered", nullptr},
                                                {"marker", nullptr},
                                                {"error", entry_error}}}));
    // Standard error repeats each entry's error with the "qor: " prefix, one per line and in the
    // order of the entries.
    EXPECT_EQ(count.err, "qor: " + nested_error + "\nqor: " + entry_error + "\n");
    const QorRun list = qor({"spool", "list", "loop-owl"});
    EXPECT_EQ(list.status, 1);
    // Asking for one perch by name gives a different message from count: "the perch" is added
    // before the path.
    EXPECT_EQ(list.err, "qor: cannot read the perch " + at("loop-owl") + ": " + loop + "\n");

    // A spool.db that is a link to itself, in a perch that can be read: no spool of 0 messages.
    std::filesystem::remove_all(owlery());
    // The directory is made by hand and not through add_spool_row, so it holds nothing but the
    // looping spool.db.
    std::filesystem::create_directories(owlery() / "spool-loop-owl");
    std::filesystem::create_symlink("spool.db", owlery() / "spool-loop-owl" / "spool.db");
    const QorRun looped = qor({"spool", "count", "--json"});
    EXPECT_EQ(looped.status, 1);
    const std::string spool_error = "cannot read " + at("spool-loop-owl/spool.db") + ": " + loop;
    // The marker is false here and not null: the perch could be listed and has none. Only the
    // counts, which need spool.db, are unknown.
    EXPECT_EQ(json_of(looped), Json::array({Json{{"owl", "spool-loop-owl"},
                                                 {"perch", at("spool-loop-owl")},
                                                 {"messages", nullptr},
                                                 {"undelivered", nullptr},
                                                 {"marker", false},
                                                 {"error", spool_error}}}));
    EXPECT_EQ(looped.err, "qor: " + spool_error + "\n");

    // A home that is a link to itself.
    std::filesystem::remove_all(home());
    // The target has to equal the last part of home() for the link to lead to itself. The old tree
    // must be gone first, since the link takes its name.
    std::filesystem::create_directory_symlink("home", home());
    for (const Args& args :
         {Args{"home"}, Args{"spool", "count"}, Args{"spool", "list", "a"}, Args{"sync", "status"}}) {
        SCOPED_TRACE(args.back());
        const QorRun run = qor(args);
        EXPECT_EQ(run.status, 1);
        // All four commands give the same message, since each meets the home before anything
        // inside it.
        EXPECT_EQ(run.err, "qor: cannot read the home " + home().string() + " (chosen by QOR_HOME): " + loop + "\n");
    }
}

// The same commands as the user nobody, over a tree that nobody owns, with the parts that a
// test takes away from nobody.
class CliUnreadableAsNobody : public CliUnreadable {
protected:
    void SetUp() override {
        // A skip returns from SetUp and keeps the test body from running. The checks go from cheap
        // to costly, and the trial run comes last because it relies on root, on SETPRIV and on a
        // home that can be reached.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run qor as another user";
        if (::access(SETPRIV, X_OK) != 0) GTEST_SKIP() << "needs " << SETPRIV;
        // The temporary directory is private; nobody must reach the home inside it.
        std::filesystem::permissions(root(), std::filesystem::perms(0755));
        std::filesystem::create_directories(home());
        // Tries a harmless command first, because the qor executable may lie in a directory closed
        // to nobody; without this, each test would fail for a reason that has nothing to do with
        // it.
        if (as_nobody({"--help"}).status != 0) GTEST_SKIP() << "nobody cannot run " << QOR_CLI_PATH;
    }

    // Clears every permission bit, the owner's included, so the path is closed to nobody even
    // after give_to_nobody. Root is not held back by these bits and can still reach it.
    static void deny(const std::filesystem::path& path) {
        std::filesystem::permissions(path, std::filesystem::perms::none);
    }
};

TEST_F(CliUnreadableAsNobody, AHomeThatCannotBeReadIsNoEmptyHome) {
    // give_to_nobody is left out here on purpose: the home must stay root's, so that mode 0700
    // shuts nobody out.
    std::filesystem::permissions(home(), std::filesystem::perms(0700));  // root's, closed to nobody
    const std::string err = "qor: cannot read the home " + home().string() +
                            " (chosen by QOR_HOME): " + why(std::errc::permission_denied) + "\n";
    for (const Args& args : {Args{"spool", "list", "a"}, Args{"spool", "count", "--json"}, Args{"sync", "status"}}) {
        SCOPED_TRACE(args[1]);
        const QorRun run = as_nobody(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, err);
    }
    const QorRun where = as_nobody({"home"});
    EXPECT_EQ(where.status, 1);
    // The home can be seen but not read: looking it up needs only its parent, which SetUp opened,
    // while reading needs rights on the home itself. So the command prints where it is and that it
    // exists, and still fails.
    EXPECT_EQ(where.out, "home    " + home().string() + "\nsource  QOR_HOME\nexists  yes\n");
    EXPECT_EQ(where.err, err);
}

TEST_F(CliUnreadableAsNobody, SpoolsThatCannotBeReadAreEntriesWithTheirError) {
    add_spool_row(owlery() / "good-owl", "peer", "hello", 1767225600);
    add_spool_row(owlery() / "locked-owl", "peer", "hidden", 1767225600);
    add_spool_row(owlery() / "sealed-owl", "peer", "sealed", 1767225600);
    // The parent gets no row of its own; its only spool lies one level down, in the nested
    // directory.
    add_spool_row(owlery() / "parent" / "nested" / "parent-w1", "parent", "task", 1767225600);
    // Hands over the whole tree first, so that nobody could read all of it and the failures below
    // come only from the three paths denied next.
    give_to_nobody(home());
    // The three denials strike at different depths: a whole perch, only the database in a perch,
    // and the directory that holds nested perches.
    deny(owlery() / "locked-owl");
    deny(owlery() / "sealed-owl" / "spool.db");
    deny(owlery() / "parent" / "nested");

    const QorRun count = as_nobody({"spool", "count", "--json"});
    EXPECT_EQ(count.status, 1);
    const std::string denied = why(std::errc::permission_denied);
    const std::string locked = "cannot list " + at("locked-owl") + ": " + denied;
    const std::string nested = "cannot list " + at("parent/nested") + ": " + denied;
    const Json counts = json_of(count);
    // Four entries for four spools, but not one each: parent-w1 cannot be seen, and the entry for
    // its parent stands in its place.
    ASSERT_EQ(counts.size(), 4u) << counts;
    EXPECT_EQ(counts[0]["owl"], "good-owl");
    EXPECT_EQ(counts[0]["messages"], 1);
    EXPECT_EQ(counts[0]["error"], nullptr);
    EXPECT_EQ(counts[1], (Json{{"owl", "locked-owl"},
                               {"perch", at("locked-owl")},
                               {"messages", nullptr},
                               {"undelivered", nullptr},
                               {"marker", nullptr},
                               {"error", locked}}));
    // The "perch" member names the nested directory, not the parent's own, since that is the place
    // whose contents are unknown.
    EXPECT_EQ(counts[2], (Json{{"owl", "parent"},
                               {"perch", at("parent/nested")},
                               {"messages", nullptr},
                               {"undelivered", nullptr},
                               {"marker", nullptr},
                               {"error", nested}}));
    // The perch could be listed, so its marker is known; only its spool.db could not be read.
    EXPECT_EQ(counts[3]["owl"], "sealed-owl");
    EXPECT_EQ(counts[3]["messages"], nullptr);
    EXPECT_EQ(counts[3]["marker"], true);
    // The message is taken from the output because only its start is fixed here; the rest is left
    // open. Calling rfind with position 0 tests for a prefix. Code 14 is SQLITE_CANTOPEN.
    const std::string sealed = counts[3]["error"].get<std::string>();
    EXPECT_EQ(sealed.rfind("cannot read " + at("sealed-owl/spool.db") + ": SQLite error 14", 0), 0u) << sealed;
    EXPECT_EQ(count.err, "qor: " + locked + "\nqor: " + nested + "\nqor: " + sealed + "\n");

    struct Case {
        const char* owl;
        std::string err;
    };
    // The same tree seen through list, which goes straight to the named owl. For locked-owl the
    // message names spool.db, where count names the directory it could not list. For parent-w1
    // even the perch is out of reach, because the directory above it is closed.
    const Case lists[] = {
        {"good-owl", ""},
        {"locked-owl", "qor: cannot read " + at("locked-owl/spool.db") + ": " + denied + "\n"},
        {"sealed-owl", "qor: " + sealed + "\n"},
        {"parent-w1", "qor: cannot read the perch " + at("parent/nested/parent-w1") + ": " + denied + "\n"},
    };
    for (const Case& c : lists) {
        SCOPED_TRACE(c.owl);
        const QorRun list = as_nobody({"spool", "list", c.owl, "--json"});
        // An empty expected message marks the case that must succeed; the others must exit with 1
        // and print nothing on standard output.
        EXPECT_EQ(list.status, c.err.empty() ? 0 : 1);
        EXPECT_EQ(list.err, c.err);
        if (!c.err.empty()) {
            EXPECT_EQ(list.out, "");
        }
    }
}

// A perch that may be listed but not searched: its spool.db shows in the listing, but cannot
// be looked at, which is no spool without messages.
TEST_F(CliUnreadableAsNobody, APerchThatCanBeListedButNotSearchedIsNoEmptySpool) {
    add_spool_row(owlery() / "peek-owl", "peer", "hidden", 1767225600);
    give_to_nobody(home());
    // Mode 0444 on a directory allows reading its names but, without the execute bit, not reaching
    // the files behind them.
    std::filesystem::permissions(owlery() / "peek-owl", std::filesystem::perms(0444));
    const std::string spool = at("peek-owl/spool.db");
    const std::string err = "cannot read " + spool + ": " + why(std::errc::permission_denied);

    const QorRun count = as_nobody({"spool", "count", "--json"});
    EXPECT_EQ(count.status, 1);
    // The marker is true because the listing of names is enough to find it, while the counts stay
    // null because spool.db has to be opened.
    EXPECT_EQ(json_of(count), Json::array({Json{{"owl", "peek-owl"},
                                                {"perch", at("peek-owl")},
                                                {"messages", nullptr},
                                                {"undelivered", nullptr},
                                                {"marker", true},
                                                {"error", err}}}));
    EXPECT_EQ(count.err, "qor: " + err + "\n");
    const QorRun list = as_nobody({"spool", "list", "peek-owl"});
    EXPECT_EQ(list.status, 1);
    EXPECT_EQ(list.out, "");
    // Here list and count report the same text, as both fail on the same file.
    EXPECT_EQ(list.err, "qor: " + err + "\n");
}

TEST_F(CliUnreadableAsNobody, AnOwleryOrSettingsFileThatCannotBeReadFails) {
    add_spool_row(owlery() / "good-owl", "peer", "hello", 1767225600);
    write_file(home() / "settings.json", R"({"sync": {"state": "declined"}})");
    give_to_nobody(home());
    // Closes the owlery and the settings file separately and leaves the home readable, so each
    // command gets past the check of the home and fails on its own part.
    deny(owlery());
    deny(home() / "settings.json");
    const std::string denied = why(std::errc::permission_denied);

    const QorRun count = as_nobody({"spool", "count"});
    EXPECT_EQ(count.status, 1);
    EXPECT_EQ(count.out, "");
    // Without --json too, no partial or empty table is printed when the owlery cannot be listed.
    EXPECT_EQ(count.err, "qor: cannot list " + owlery().string() + ": " + denied + "\n");
    const QorRun list = as_nobody({"spool", "list", "good-owl"});
    EXPECT_EQ(list.status, 1);
    // good-owl itself is still open to nobody; it is the closed owlery above it that keeps the
    // perch from being looked up.
    EXPECT_EQ(list.err, "qor: cannot read the perch " + at("good-owl") + ": " + denied + "\n");

    // The record the library would read (the default one) is shown, and the run fails.
    const QorRun status = as_nobody({"sync", "status", "--json"});
    EXPECT_EQ(status.status, 1);
    const Json shown = json_of(status);
    EXPECT_EQ(shown["file"], "unreadable");
    // The file holds "declined", so "unset" shows that the default record is printed and nothing
    // from the closed file.
    EXPECT_EQ(shown["sync"]["state"], "unset");
    EXPECT_EQ(status.err, "qor: cannot read " + (home() / "settings.json").string() + ": " + denied + "\n");
}

}  // namespace
}  // namespace qor::test
