// Hostile agent ids through the spool and the delivery router: ids that would climb out of the
// owlery, name a subdirectory, hold separators, a drive colon or NUL, are empty or too long.
// Nothing may appear outside the owlery (the temporary tree holds the home and a sibling
// directory, and both are compared before and after), the unsafe ids are refused with
// StoreError::Kind::UnsafeId before anything is created, and the process goes on.
//
// POSIX only: the router cases use a forked child for a pid that is gone.
#ifndef _WIN32

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <qor/delivery.h>
#include <qor/owlery.h>
#include <qor/registry.h>
#include <qor/spool.h>

#include "common/registry_internal.h"
#include "platform/native.h"
#include "support/test_support.h"
#include "unit/sqlite_probe.h"

namespace qor {
namespace {

namespace fs = std::filesystem;

// Every entry of a tree by its path relative to the root: "d" for a directory, "l:" and the
// target for a symbolic link, "f:" and the content for a file.
using TreeSnapshot = std::map<std::string, std::string>;

TreeSnapshot snapshot(const fs::path& root) {
    TreeSnapshot entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = fs::relative(it->path(), root).string();
        if (it->is_symlink()) {
            entries[relative] = "l:" + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            entries[relative] = "d";
        } else {
            // SQLite files change content with every write; their presence is what matters here.
            const bool database = relative.find(".registry") != std::string::npos ||
                                  relative.find("spool.db") != std::string::npos;
            entries[relative] = database ? "f:database" : "f:" + test::read_file(it->path());
        }
    }
    return entries;
}

bool inside_owlery(const std::string& relative) {
    return relative == "home/owlery" || relative.starts_with("home/owlery/");
}

TreeSnapshot outside_owlery(const TreeSnapshot& tree) {
    TreeSnapshot outside;
    for (const auto& [path, what] : tree)
        if (!inside_owlery(path)) outside.emplace(path, what);
    return outside;
}

std::set<std::string> added(const TreeSnapshot& before, const TreeSnapshot& after) {
    std::set<std::string> names;
    for (const auto& entry : after)
        if (!before.contains(entry.first)) names.insert(entry.first);
    return names;
}

bool registry_file(const std::string& relative) {
    return relative == "home/owlery/.registry" || relative == "home/owlery/.registry-wal" ||
           relative == "home/owlery/.registry-shm";
}

// A temporary tree: root / "home" is QOR_HOME, root / "sibling" holds a file that must stay as
// it is, and the owlery exists before the first snapshot.
class HostileTree {
public:
    HostileTree() : home_env_("QOR_HOME", (root_.path() / "home").string()) {
        fs::create_directories(root_.path() / "sibling");
        test::write_file(root_.path() / "sibling" / "keep.txt", "not for the library");
        owlery_ = owlery_dir();
    }
    const fs::path& root() const noexcept { return root_.path(); }
    const fs::path& owlery() const noexcept { return owlery_; }

private:
    test::TempDir root_;
    test::ScopedEnv home_env_;
    fs::path owlery_;
};

long long spool_rows(const fs::path& perch) {
    test::SqliteProbe spool(perch / SPOOL_FILE_NAME, SQLITE_OPEN_READWRITE);
    return spool.integer("SELECT COUNT(*) FROM messages");
}

enum class Expect {
    UnsafeId,  // refused by the id check, nothing touched
    Stored,    // an ordinary id: queued in its perch
};

struct IdCase {
    std::string label;
    std::string id;
    Expect expect;
    std::string perch;  // for Stored: the perch relative to the owlery
};

std::vector<IdCase> id_cases() {
    using namespace std::string_literals;
    return {
        {"dotdot", "..", Expect::UnsafeId, ""},
        {"dot", ".", Expect::UnsafeId, ""},
        {"parent_then_name", "../x", Expect::UnsafeId, ""},
        {"climbs_to_sibling", "../../sibling/evil", Expect::UnsafeId, ""},
        {"slash", "a/b", Expect::UnsafeId, ""},
        // Replaced by the absolute path of the sibling directory when the test runs: appending
        // an absolute path would discard the owlery altogether.
        {"absolute_path", "", Expect::UnsafeId, ""},
#ifdef _WIN32
        {"backslash", "a\\b", Expect::UnsafeId, ""},
        {"colon", "x:y", Expect::UnsafeId, ""},
#else
        // Ordinary characters of a POSIX name: each is one perch of its own.
        {"backslash", "a\\b", Expect::Stored, "a\\b"},
        {"colon", "x:y", Expect::Stored, "x:y"},
#endif
        {"nul", "a\0b"s, Expect::UnsafeId, ""},
        {"nul_worker", "a-w1\0/../../sibling"s, Expect::UnsafeId, ""},
        {"empty", "", Expect::UnsafeId, ""},
        {"worker_of_dotdot", "..-w1", Expect::UnsafeId, ""},
        {"vantil_of_dotdot", "..-vantil", Expect::UnsafeId, ""},
        {"worker_of_dot", ".-w2", Expect::UnsafeId, ""},
        {"worker_with_path", "../x-w1", Expect::UnsafeId, ""},
        // Past the file system's limit for one name: no directory could hold its spool.
        {"overlong", std::string(256, 'a'), Expect::UnsafeId, ""},
        {"overlong_worker", std::string(300, 'a') + "-w1", Expect::UnsafeId, ""},
        {"longest", std::string(255, 'a'), Expect::Stored, std::string(255, 'a')},
        {"plain", "plain-owl", Expect::Stored, "plain-owl"},
        {"plain_worker", "plain-owl-w1", Expect::Stored, "plain-owl/nested/plain-owl-w1"},
        {"three_dots", "...", Expect::Stored, "..."},
        {"worker_of_three_dots", "...-w1", Expect::Stored, ".../nested/...-w1"},
        {"leading_worker_marker", "-w7", Expect::Stored, "-w7"},
        {"dots_inside", "a..b", Expect::Stored, "a..b"},
    };
}

std::string resolve_id(const IdCase& id_case, const HostileTree& tree) {
    if (id_case.label == "absolute_path") return (tree.root() / "sibling" / "absolute-owl").string();
    return id_case.id;
}

// Names the case in test listings; the ids themselves may hold NUL and other raw bytes.
void PrintTo(const IdCase& id_case, std::ostream* out) { *out << id_case.label; }

class HostileIds : public ::testing::TestWithParam<IdCase> {};

TEST_P(HostileIds, SpoolAndDeliveryStayInsideTheOwlery) {
    const IdCase& id_case = GetParam();
    HostileTree tree;
    const std::string id = resolve_id(id_case, tree);
    const TreeSnapshot before = snapshot(tree.root());

    const StoreResult<> queued = spool_enqueue(id, "hostile-test", "body");
    const TreeSnapshot after_enqueue = snapshot(tree.root());
    EXPECT_EQ(outside_owlery(after_enqueue), outside_owlery(before));

    switch (id_case.expect) {
        case Expect::UnsafeId:
            ASSERT_FALSE(queued);
            EXPECT_EQ(queued.error().kind, StoreError::Kind::UnsafeId) << queued.error().describe();
            EXPECT_EQ(added(before, after_enqueue), std::set<std::string>{});
            break;
        case Expect::Stored: {
            ASSERT_TRUE(queued) << queued.error().describe();
            const std::string perch = "home/owlery/" + id_case.perch;
            for (const auto& path : added(before, after_enqueue)) {
                // The perch, its files, and for a nested perch the parent's directories.
                const bool in_perch = path == perch || path.starts_with(perch + "/");
                const bool ancestor = perch.starts_with(path + "/");
                EXPECT_TRUE(in_perch || ancestor) << "unexpected " << path;
            }
            EXPECT_TRUE(after_enqueue.contains(perch + "/spool.db"));
            EXPECT_EQ(after_enqueue.count(perch + "/.has-messages"), 1u);
            break;
        }
    }

    // The router takes the same id through the registry lookup to the spool.
    EXPECT_NO_THROW(deliver_message(id, "hostile-test", "body"));
    const TreeSnapshot after_delivery = snapshot(tree.root());
    EXPECT_EQ(outside_owlery(after_delivery), outside_owlery(before));
    if (id_case.expect == Expect::Stored) {
        EXPECT_EQ(spool_rows(tree.owlery() / id_case.perch), 2);
    } else {
        for (const auto& path : added(before, after_delivery))
            EXPECT_TRUE(registry_file(path)) << "unexpected " << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HostileIds, ::testing::ValuesIn(id_cases()),
                         [](const ::testing::TestParamInfo<IdCase>& param_info) { return param_info.param.label; });

// A pid that named a process of ours which has ended and been reaped.
pid_t pid_of_ended_process() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    platform::retry_on_eintr([&] { return ::waitpid(pid, &status, 0); });
    return pid;
}

// A loopback address on which nothing listens: a port the kernel handed out, then released.
std::string refused_loopback_address() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    EXPECT_TRUE(bound);
    return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

std::set<std::string> registry_ids(const fs::path& owlery) {
    test::SqliteProbe registry(owlery / REGISTRY_FILE_NAME, SQLITE_OPEN_READWRITE);
    std::set<std::string> ids;
    for (const auto& row : registry.rows("SELECT id FROM agents")) ids.insert(row[0].value_or(""));
    return ids;
}

// Registered agents with hostile ids whose process is gone: the router tries the address,
// finds the process gone, removes exactly that row (binding the whole id, NUL and all), and
// the spool refuses the id. A bystander whose id is the hostile id cut at its NUL keeps its row.
TEST(HostileIdsRouter, RegisteredHostileIdsAreRemovedAndNothingLeavesTheOwlery) {
    HostileTree tree;
    std::vector<std::string> hostile;
    for (const auto& id_case : id_cases())
        if (id_case.expect != Expect::Stored) hostile.push_back(resolve_id(id_case, tree));

    const pid_t gone = pid_of_ended_process();
    const std::string address = refused_loopback_address();
    {
        // The registry as the library makes it, filled as an agent would.
        ASSERT_STORE_OK(open_registry(tree.owlery()));
        test::SqliteProbe registry(tree.owlery() / REGISTRY_FILE_NAME, SQLITE_OPEN_READWRITE);
        std::vector<std::string> rows = hostile;
        rows.push_back("a");  // what "a\0b" would become if the id were cut at its NUL
        for (const auto& id : rows) {
            registry.rows("INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, " + std::to_string(gone) +
                              ", 'test')",
                          {id, address});
        }
    }
    const TreeSnapshot before = snapshot(tree.root());

    for (const auto& id : hostile) EXPECT_NO_THROW(deliver_message(id, "hostile-test", "body"));

    const TreeSnapshot after = snapshot(tree.root());
    EXPECT_EQ(outside_owlery(after), outside_owlery(before));
    for (const auto& path : added(before, after)) EXPECT_TRUE(registry_file(path)) << "unexpected " << path;
    EXPECT_EQ(registry_ids(tree.owlery()), std::set<std::string>{"a"});
}

}  // namespace
}  // namespace qor

#endif  // _WIN32
