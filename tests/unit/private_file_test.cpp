// Files that only their user may read: the exclusive private create of the platform layer, and
// the stores' databases, which the library creates that way before SQLite opens them.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "common/registry_internal.h"
#include "common/spool_internal.h"
#include "support/store_schemas.h"
#include "support/test_support.h"
#include "unit/sqlite_probe.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using platform::create_private_file;
using platform::PrivateCreate;

TEST(PrivateFile, CreatesAnEmptyFileOnceAndLeavesWhatExistsAsItWas) {
    const test::TempDir dir;
    const fs::path file = dir.path() / "private.db";
    const auto created = create_private_file(file);
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_EQ(created.value(), PrivateCreate::Created);
    EXPECT_EQ(fs::file_size(file), 0u);

    test::write_file(file, "kept");
    const auto again = create_private_file(file);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again.value(), PrivateCreate::Existed);
    EXPECT_EQ(test::read_file(file), "kept");

    const auto directory = create_private_file(dir.path());
    ASSERT_TRUE(directory) << directory.error().message();
    EXPECT_EQ(directory.value(), PrivateCreate::Existed);

    EXPECT_FALSE(create_private_file(dir.path() / "missing" / "private.db"));
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

#ifndef _WIN32

// Sets the process's umask while the object lives, so that a mode seen is the library's choice
// and not an accident of the caller's umask.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;
    ~ScopedUmask() { ::umask(saved_); }

private:
    mode_t saved_;
};

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        ADD_FAILURE() << "cannot stat " << path;
        return 0;
    }
    return info.st_mode & 07777;
}

TEST(PrivateFile, IsReadableByItsUserAloneAndNeverCreatesALinksTarget) {
    const ScopedUmask umask(022);
    const test::TempDir dir;
    ASSERT_TRUE(create_private_file(dir.path() / "private.db"));
    EXPECT_EQ(mode_of(dir.path() / "private.db"), 0600u);

    fs::create_symlink(dir.path() / "target.db", dir.path() / "link.db");
    const auto linked = create_private_file(dir.path() / "link.db");
    ASSERT_TRUE(linked) << linked.error().message();
    EXPECT_EQ(linked.value(), PrivateCreate::Existed);
    EXPECT_FALSE(fs::exists(dir.path() / "target.db"));
}

// The two stores, each opened by the library in a directory that already exists and that
// everyone may read.
struct Store {
    const char* what;
    fs::path directory;
    fs::path database;
    std::function<StoreResult<SqliteConnection>()> open;
};

std::vector<Store> stores(const fs::path& root) {
    const fs::path perch = root / "owlery" / "render-owl";
    const fs::path owlery = root / "owlery";
    return {
        {"spool", perch, perch / "spool.db", [perch] { return open_spool(perch); }},
        {"registry", owlery, owlery / ".registry", [owlery] { return open_registry(owlery); }},
    };
}

TEST(StoreFiles, NewDatabasesAndTheirLogsArePrivateInADirectoryEveryoneMayRead) {
    const ScopedUmask umask(022);
    const test::TempDir dir;
    for (const Store& store : stores(dir.path())) {
        SCOPED_TRACE(store.what);
        fs::create_directories(store.directory);
        fs::permissions(store.directory, fs::perms(0755));
        // While the library's connection is open, SQLite keeps the log and the shared memory
        // beside the database.
        const StoreResult<SqliteConnection> db = store.open();
        ASSERT_STORE_OK(db);
        EXPECT_EQ(mode_of(store.database), 0600u);
        for (const char* suffix : {"-wal", "-shm"}) {
            const fs::path companion = store.database.string() + suffix;
            ASSERT_TRUE(fs::exists(companion)) << companion;
            EXPECT_EQ(mode_of(companion), 0600u) << companion;
        }
    }
    // Through the public calls as well: the first enqueue of a perch that exists.
    const fs::path perch = dir.path() / "owlery" / "other-owl";
    fs::create_directories(perch);
    fs::permissions(perch, fs::perms(0755));
    ASSERT_STORE_OK(spool_enqueue_at(perch, "peer", "body"));
    EXPECT_EQ(mode_of(perch / "spool.db"), 0600u);
}

TEST(StoreFiles, ADatabaseThatExistsKeepsItsMode) {
    const ScopedUmask umask(022);
    const test::TempDir dir;
    const std::string schemas[] = {test::MESSAGES_TABLE_SQL, test::AGENTS_TABLE_SQL};
    int index = 0;
    for (const Store& store : stores(dir.path())) {
        SCOPED_TRACE(store.what);
        fs::create_directories(store.directory);
        {
            test::SqliteProbe agents_side(store.database);
            agents_side.exec(schemas[index++]);
        }
        fs::permissions(store.database, fs::perms(0644));
        ASSERT_STORE_OK(store.open());
        EXPECT_EQ(mode_of(store.database), 0644u);
    }
    ASSERT_STORE_OK(spool_enqueue_at(dir.path() / "owlery" / "render-owl", "peer", "body"));
    EXPECT_EQ(mode_of(dir.path() / "owlery" / "render-owl" / "spool.db"), 0644u);
}

#endif  // _WIN32

}  // namespace
}  // namespace qor
