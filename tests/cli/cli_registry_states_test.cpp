// qor agents and qor prune on homes whose registry is missing, or there but unreadable. A
// missing piece is an empty answer with a note saying which; one that cannot be read is an
// error, and then neither the empty listing nor prune's all-clear line is printed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli/cli_fixture.h"
#include "unit/sqlite_probe.h"

namespace qor::test {
namespace {

namespace fs = std::filesystem;

// Each test first builds a home on disk, then hands that one state to run_all and compares the
// four results. Nothing here resets the home between runs, so a test that goes through several
// states has to clear it itself.
class CliRegistryStates : public CliTest {
protected:
    // Composes the path and creates nothing, so an expected message can name a registry that does
    // not exist.
    fs::path registry() const { return owlery() / ".registry"; }

    // The four runs that must agree on a home: both commands in both forms.
    struct Runs {
        QorRun agents, agents_json, prune, prune_json;
    };
    // Braced initialisers run from left to right, so both listings finish before the first prune
    // can change the registry. The second prune sees what the first one left.
    Runs run_all() const {
        return {qor({"agents"}), qor({"agents", "--json"}), qor({"prune"}), qor({"prune", "--json"})};
    }
};

TEST_F(CliRegistryStates, AMissingHomeIsAnErrorNotAnEmptyRegistry) {
    const std::string expected = "qor: no home at " + home().string() + " (chosen by QOR_HOME)\n";
    const Runs runs = run_all();
    // The list holds pointers, so the runs are not copied and must outlive the loop.
    for (const QorRun* run : {&runs.agents, &runs.agents_json, &runs.prune, &runs.prune_json}) {
        EXPECT_EQ(run->status, 1);
        EXPECT_EQ(run->out, "");
        EXPECT_EQ(run->err, expected);
    }
    // Checked after all four runs, so neither command may create the home it complained about.
    EXPECT_FALSE(fs::exists(home()));
}

TEST_F(CliRegistryStates, AMissingOwleryRegistryOrTableListsNothingAndSaysWhichIsMissing) {
    struct Case {
        const char* name;
        std::function<void()> make;
        // The whole of stderr, line feed included, because it is compared for equality.
        std::string note;
    };
    // Each state goes one step further than the one before: a bare home, then an owlery in it,
    // then a registry file with some other table. The note must name the first piece that is
    // missing.
    const std::vector<Case> cases = {
        {"no owlery", [&] { fs::create_directories(home()); }, "qor: note: no owlery at " + owlery().string() + "\n"},
        {"no registry", [&] { fs::create_directories(owlery()); },
         "qor: note: no registry at " + registry().string() + "\n"},
        {"no agents table",
         [&] {
             fs::create_directories(owlery());
             // The probe is a temporary that ends with this statement, so it is gone before the
             // snapshot and the runs.
             SqliteProbe(registry()).exec("CREATE TABLE other (x)");
         },
         "qor: note: the registry " + registry().string() + " has no agents table\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's state. A home that does not exist is no error for remove_all,
        // so the first case passes through here too.
        fs::remove_all(home());
        c.make();
        // Taken after the state is made and compared once after the four runs, so a file added by
        // one of them shows up, though not which run added it.
        const TreeSnapshot before = snapshot(root());
        const Runs runs = run_all();
        EXPECT_EQ(runs.agents.out, "no agents registered\n");
        EXPECT_EQ(runs.agents_json.out, "[]\n");
        EXPECT_EQ(runs.prune.out, "no rows of ended processes\n");
        EXPECT_EQ(runs.prune_json.out, "[]\n");
        for (const QorRun* run : {&runs.agents, &runs.agents_json, &runs.prune, &runs.prune_json}) {
            EXPECT_EQ(run->status, 0) << run->err;
            EXPECT_EQ(run->err, c.note);
        }
        EXPECT_EQ(snapshot(root()), before) << "nothing is created";
    }
}

// Each case: how the registry is broken, and what the error of each command must name (empty
// when that command can still do its work).
TEST_F(CliRegistryStates, ARegistryThatCannotBeReadIsAnErrorThatSaysWhy) {
    struct Case {
        const char* name;
        std::function<void()> make;
        // A fragment looked for anywhere in stderr. The start of the message is checked
        // separately, because it differs between the two commands.
        std::string agents_error;
        std::string prune_error;
    };
    // An agents table of other columns, with the row of a dead agent (its pid when there is a
    // pid column).
    const auto table = [&](const std::string& columns, const std::string& row) {
        // columns and row are captured by value: the closure is stored in cases and called long
        // after the parameters of table have ended, so references to them would dangle.
        return [this, columns, row] {
            fs::create_directories(owlery());
            SqliteProbe probe(registry());
            probe.exec("CREATE TABLE agents (" + columns + ")");
            probe.exec("INSERT INTO agents VALUES (" + row + ")");
        };
    };
    const std::string dead = std::to_string(dead_pid());
    const std::vector<Case> cases = {
        {"a link loop",
         [&] {
             fs::create_directories(owlery());
             // The target is relative, so it resolves in the link's own directory to the link
             // itself, and opening it fails with the system's loop error.
             fs::create_symlink(".registry", registry());
         },
         "Too many levels of symbolic links", "Too many levels of symbolic links"},
        {"a directory", [&] { fs::create_directories(registry()); }, "unable to open database file",
         "unable to open database file"},
        {"an owlery that is a file",
         [&] {
             fs::create_directories(home());
             write_file(owlery(), "not a directory");
         },
         "is not a directory", "is not a directory"},
        {"no started column",
         table("id TEXT PRIMARY KEY, address TEXT, pid INTEGER", "'dead-owl', '127.0.0.1:1', " + dead),
         "the agents table has no column started (it has id, address, pid)", ""},
        {"no pid column", table("id TEXT PRIMARY KEY, address TEXT, started TEXT", "'dead-owl', '127.0.0.1:1', 'then'"),
         "the agents table has no column pid", "the agents table has no column pid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home());
        c.make();
        const Runs runs = run_all();
        for (const auto& [run, error] :
             {std::pair{&runs.agents, c.agents_error}, {&runs.agents_json, c.agents_error}}) {
            EXPECT_EQ(run->status, 1);
            EXPECT_EQ(run->out, "") << "no listing claims the registry is empty";
            // rfind with position 0 can match only at the very start, so a result of 0 means
            // "begins with" and anything else is npos.
            EXPECT_EQ(run->err.rfind("qor: cannot read ", 0), 0u) << run->err;
            EXPECT_NE(run->err.find(error), std::string::npos) << run->err;
        }
        for (const QorRun* run : {&runs.prune, &runs.prune_json}) {
            // Of these cases only the table without a started column gets here: the listing needs
            // that column, while prune must succeed with id, address and pid.
            if (c.prune_error.empty()) {
                EXPECT_EQ(run->status, 0) << run->err;
                continue;
            }
            EXPECT_EQ(run->status, 1);
            EXPECT_EQ(run->out, "") << "no all-clear when it could not look";
            EXPECT_EQ(run->err.rfind("qor: cannot prune ", 0), 0u) << run->err;
            EXPECT_NE(run->err.find(c.prune_error), std::string::npos) << run->err;
        }
    }
}

// Permissions stop only another user, and CI runs as root, so these run qor as nobody.
class CliRegistryPermissions : public CliRegistryStates {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "only root can run qor as another user";
        if (!fs::exists(SETPRIV)) GTEST_SKIP() << "no " << SETPRIV;
        const QorRun help = as_nobody({"--help"});
        if (help.status != 0) GTEST_SKIP() << "nobody cannot run " << QOR_CLI_PATH << ": " << help.err;
        // The two rows differ in their process: one has ended, the other is this test. A prune
        // that went ahead in spite of a closed path could drop dead-owl, which the check of the
        // ids after each case would show.
        register_agent("dead-owl", "127.0.0.1:1", std::to_string(dead_pid()));
        register_agent("live-owl", "127.0.0.1:1", std::to_string(::getpid()));
        // Everything open to nobody (the owlery writable for SQLite's -shm file); what each
        // case closes is its own.
        for (const auto& [path, mode] : open_modes()) fs::permissions(path, mode);
        // Shows that nobody can read the registry while everything is open, so a later failure
        // comes from the one path a case closes.
        const QorRun baseline = as_nobody({"agents"});
        ASSERT_EQ(baseline.status, 0) << baseline.err;
    }

    // Used by SetUp and again after each case, so both put back the same modes.
    std::vector<std::pair<fs::path, fs::perms>> open_modes() const {
        return {{root(), fs::perms(0755)},
                {home(), fs::perms(0755)},
                {owlery(), fs::perms(0777)},
                {registry(), fs::perms(0666)}};
    }
};

TEST_F(CliRegistryPermissions, AHomeOwleryOrRegistryNobodyMayReadIsAnErrorForBothCommands) {
    struct Case {
        const char* name;
        fs::path closed;
        fs::perms mode;
        std::string error;
    };
    // 0700 and 0600 leave access to the owner alone, which is root here. Closing the owlery hides
    // the registry inside it, so the error of that case names the registry and not the owlery.
    const std::vector<Case> cases = {
        {"home", home(), fs::perms(0700), "qor: cannot read the home " + home().string()},
        {"owlery", owlery(), fs::perms(0700), "qor: cannot read " + registry().string()},
        {"registry", registry(), fs::perms(0600), "qor: cannot read " + registry().string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::permissions(c.closed, c.mode);
        for (const char* form : {"", "--json"}) {
            std::vector<std::string> agents = {"agents"}, prune = {"prune"};
            // An empty form stands for no flag. It must not be passed on, or qor would receive an
            // empty argument.
            if (*form != '\0') {
                agents.emplace_back(form);
                prune.emplace_back(form);
            }
            const QorRun listed = as_nobody(agents);
            EXPECT_EQ(listed.status, 1);
            EXPECT_EQ(listed.out, "");
            EXPECT_EQ(listed.err.rfind(c.error, 0), 0u) << listed.err;

            const QorRun pruned = as_nobody(prune);
            EXPECT_EQ(pruned.status, 1);
            EXPECT_EQ(pruned.out, "") << "no all-clear when it could not look";
            // The two kinds of case share no wording for prune: a closed home is recognised by the
            // system's reason, the other two by the registry's file name.
            EXPECT_NE(pruned.err.find(c.closed == home() ? "Permission denied" : ".registry"), std::string::npos)
                << pruned.err;
        }
        // Reopens everything before the next case, which would otherwise run with two paths
        // closed. The ids are read afterwards and must still include the dead agent's.
        for (const auto& [path, mode] : open_modes()) fs::permissions(path, mode);
        EXPECT_EQ(registered_ids(), (std::vector<std::string>{"dead-owl", "live-owl"}));
    }
}

}  // namespace
}  // namespace qor::test
