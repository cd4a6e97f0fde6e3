// A store path too long for SQLite or the system is refused by SqliteFile::of, with an error
// that says so, before anything is created for it: no perch, no spool.db, no .registry. The
// limit is the one SQLite applies (its file layer's longest name, which the journal's name must
// fit too), and on Windows also the long form's 32,767 UTF-16 units.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <qor/store_error.h>

#include "common/registry_internal.h"
#include "common/spool_internal.h"
#include "sqlite/sqlite.h"
#include "support/temp_dir.h"

namespace qor {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// 32,767 units less "-journal"; an ASCII path is as long in UTF-8 and in UTF-16.
constexpr std::size_t LONGEST_PATH = 32767 - 8;
// "\\?\" before the absolute path: the long form SQLite is given.
constexpr std::size_t LONG_FORM_PREFIX = 4;
#else
// SQLite's POSIX layer takes names of up to 512 bytes, less "-journal".
constexpr std::size_t LONGEST_PATH = 512 - 8;
constexpr std::size_t LONG_FORM_PREFIX = 0;
#endif

// The directory as SQLite measures it: absolute, with links resolved.
fs::path measured_base(const test::TempDir& temp) { return fs::weakly_canonical(temp.path()); }

// base joined with directories of 'd' and a last name of 'f' whose full form is exactly
// length units long; nothing is created. Every name is short enough for any file system.
fs::path path_of_length(const fs::path& base, std::size_t length) {
    fs::path path = base;
    std::size_t size = LONG_FORM_PREFIX + base.native().size();
    EXPECT_LT(size + 2, length);
    while (length - size > 201) {
        path /= std::string(199, 'd');
        size += 200;
    }
    path /= std::string(length - size - 1, 'f');
    EXPECT_EQ(LONG_FORM_PREFIX + path.native().size(), length);
    return path;
}

TEST(StorePathLength, TheLongestPathIsTakenAndOneUnitMoreIsRefusedSayingSo) {
    const test::TempDir temp;
    const fs::path base = measured_base(temp);

    const fs::path longest = path_of_length(base, LONGEST_PATH);
    ASSERT_TRUE(SqliteFile::of(longest)) << "a path SQLite takes was refused";
#ifndef _WIN32
    // SQLite really opens it: the check is not stricter than SQLite.
    fs::create_directories(longest.parent_path());
    StoreResult<SqliteConnection> opened = open_store_database(SqliteFile::of(longest).value(), "CREATE TABLE t(x)");
    ASSERT_TRUE(opened) << opened.error().describe();
#endif

    const StoreResult<SqliteFile> refused = SqliteFile::of(path_of_length(base, LONGEST_PATH + 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, StoreError::Kind::UnusablePath);
    EXPECT_NE(refused.error().describe().find("path is too long"), std::string::npos) << refused.error().describe();
}

#ifdef _WIN32
// Fewer UTF-16 units than the system takes, but more UTF-8 bytes than SQLite's 65,534: each
// of these characters is one unit and three bytes.
TEST(StorePathLength, APathPastSqlitesLimitInUtf8IsRefusedBelowTheSystemsLimit) {
    const test::TempDir temp;
    fs::path path = measured_base(temp);
    for (int level = 0; level < 110; ++level) path /= std::wstring(199, L'\x732b');
    ASSERT_LT(path.native().size() + LONG_FORM_PREFIX, LONGEST_PATH);

    const StoreResult<SqliteFile> refused = SqliteFile::of(path / "spool.db");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, StoreError::Kind::UnusablePath);
    EXPECT_NE(refused.error().describe().find("bytes in UTF-8"), std::string::npos) << refused.error().describe();
}
#endif

TEST(StorePathLength, ASpoolOrRegistryPastTheLimitLeavesNothingBehind) {
    const test::TempDir temp;
    const fs::path base = measured_base(temp);
    // The perch's or owlery's own name brings its store past the limit.
    const fs::path dir = path_of_length(base, LONGEST_PATH - 4);

    struct Case {
        const char* store;
        StoreResult<SqliteConnection> (*open)(const fs::path&);
    };
    const std::vector<Case> cases = {{"spool", &open_spool}, {"registry", &open_registry}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.store);
        const StoreResult<SqliteConnection> opened = c.open(dir);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, StoreError::Kind::UnusablePath);
        EXPECT_NE(opened.error().describe().find("path is too long"), std::string::npos)
            << opened.error().describe();
        EXPECT_TRUE(fs::is_empty(temp.path())) << "something was made for a store that cannot open";
    }
}

}  // namespace
}  // namespace qor
