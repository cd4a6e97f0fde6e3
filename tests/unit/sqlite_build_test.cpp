// The SQLite this build links: the library the headers describe, linked into the executable
// itself when it is the project's own build, and one that the stores can use as they do.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#if __has_include(<dlfcn.h>)
#include <dlfcn.h>
#define QOR_TEST_HAS_DLADDR 1
#endif

namespace qor {
namespace {

#ifdef QOR_TEST_HAS_DLADDR
// A function of this executable, to tell which module an address belongs to.
void marker() {}
#endif

TEST(SqliteBuild, LinkedLibraryIsTheOneTheHeaderDescribes) {
    EXPECT_STREQ(sqlite3_libversion(), SQLITE_VERSION);
    EXPECT_EQ(sqlite3_libversion_number(), SQLITE_VERSION_NUMBER);
    EXPECT_STREQ(sqlite3_sourceid(), SQLITE_SOURCE_ID);
    EXPECT_STREQ(sqlite3_libversion(), QOR_SQLITE_CONFIGURED_VERSION) << "the version the build was configured with";
}

// The stores open every connection without the per-connection mutex, which a build without
// any mutexes (SQLITE_THREADSAFE=0) would not make safe across threads.
TEST(SqliteBuild, CanBeUsedFromSeveralThreads) { EXPECT_NE(sqlite3_threadsafe(), 0); }

TEST(SqliteBuild, OwnBuildHasTheWalResetFixAndIsLinkedIn) {
    if (!QOR_SQLITE_BUNDLED) GTEST_SKIP() << "built with the system's SQLite " << sqlite3_libversion();
    // 3.51.3 fixed the race of concurrent writers and checkpointers that could corrupt a
    // database in WAL mode.
    EXPECT_GE(sqlite3_libversion_number(), 3051003);
#ifdef QOR_TEST_HAS_DLADDR
    Dl_info library{};
    Dl_info own{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&sqlite3_libversion), &library), 0);
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&marker), &own), 0);
    EXPECT_EQ(library.dli_fbase, own.dli_fbase)
        << "sqlite3_libversion comes from " << (library.dli_fname != nullptr ? library.dli_fname : "?")
        << ", not from this executable";
#endif
}

}  // namespace
}  // namespace qor
