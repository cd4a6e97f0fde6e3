// The file-system part of the Windows platform layer: directories, the one-step file
// replacement (through links too, which are followed once), the copy a settings save keeps of
// a file it cannot read, the empty marker file, private temporary directories and the names
// Windows reserves. The link cases need a system that lets the test make symbolic links;
// elsewhere, Wine included, they are skipped.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include <qor/owlery.h>

#include "platform/platform.h"
#include "windows_test_support.h"

namespace qor {
namespace {

// Counts direct entries only, files and directories alike, without going down into subdirectories.
// Tests compare the result with the exact number they expect, so a forgotten temporary file shows
// up. A missing directory throws, since no error code is passed.
int count_entries(const std::filesystem::path& dir) {
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++entries;
    return entries;
}

// The first call has three levels to make, the last with a non-ASCII name. The later calls have
// nothing left to make and must still succeed.
TEST(WinDirectories, CreatesEveryMissingLevel) {
    test::TempDir dir;
    const auto deep = dir.path() / "a" / "b" / L"\u00fcber";
    ASSERT_TRUE(platform::create_directories(deep));
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    EXPECT_TRUE(platform::create_directories(deep)) << "an existing directory is success";
    EXPECT_TRUE(platform::create_directories(dir.path())) << "so is one whose ancestors all exist";
}

TEST(WinDirectories, CreatesARelativePathUnderTheCurrentDirectory) {
    test::TempDir dir;
    const auto previous = std::filesystem::current_path();
    // The current directory belongs to the whole process, so it is put back right after the call
    // and before any check. The outcome is kept in a variable for that reason, and the directory
    // is then looked up by its full path.
    std::filesystem::current_path(dir.path());
    const auto created = platform::create_directories(std::filesystem::path("AppData") / "Local" / "qor");
    std::filesystem::current_path(previous);
    EXPECT_TRUE(created) << (created ? "" : created.error().message());
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "AppData" / "Local" / "qor"));
}

// The file stands in the way twice: first as a parent of the wanted directory, then as the wanted
// directory itself. Unlike an existing directory, an existing file is not success, and its content
// must survive.
TEST(WinDirectories, ReportsAFileInTheWay) {
    test::TempDir dir;
    test::write_file(dir.path() / "file", "x");
    EXPECT_FALSE(platform::create_directories(dir.path() / "file" / "sub"));
    EXPECT_FALSE(platform::create_directories(dir.path() / "file"));
    EXPECT_EQ(test::read_file(dir.path() / "file"), "x");
}

TEST(WinReplaceFile, WritesWholeContentAndLeavesNoTemporaryFile) {
    test::TempDir dir;
    const auto path = dir.path() / "settings.json";
    ASSERT_TRUE(platform::replace_file(path, "first, the longer one"));
    // The text has eight characters, so a length of 9 also takes in the literal's closing NUL: the
    // content holds one NUL and ends in another. It is shorter than the first write, so bytes left
    // over from that one would show.
    ASSERT_TRUE(platform::replace_file(path, std::string("sec\0nd\r\n", 9)));
    EXPECT_EQ(test::read_file(path), std::string("sec\0nd\r\n", 9)) << "bytes as given, no newline translation";
    ASSERT_TRUE(platform::replace_file(path, ""));
    EXPECT_EQ(test::read_file(path), "");
    EXPECT_EQ(count_entries(dir.path()), 1);
}

// The directory has a file in it, so the test would notice if it were emptied or swapped for a
// file. The one entry counted at the end is the directory itself.
TEST(WinReplaceFile, RefusesADirectoryAndLeavesItAlone) {
    test::TempDir dir;
    const auto path = dir.path() / "settings.json";
    std::filesystem::create_directory(path);
    test::write_file(path / "inside", "kept");
    EXPECT_FALSE(platform::replace_file(path, "x"));
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_EQ(test::read_file(path / "inside"), "kept");
    EXPECT_EQ(count_entries(dir.path()), 1) << "no temporary file left behind";
}

// The parent must exist beforehand: replace_file does not make it, and the count of 0 shows that
// "missing" was not created on the way to the failure.
TEST(WinReplaceFile, FailsInAMissingDirectory) {
    test::TempDir dir;
    EXPECT_FALSE(platform::replace_file(dir.path() / "missing" / "settings.json", "x"));
    EXPECT_EQ(count_entries(dir.path()), 0);
}

TEST(WinReplaceFile, FailsWhileTheFileIsLockedAndKeepsItWhole) {
    test::TempDir dir;
    const auto path = dir.path() / "settings.json";
    test::write_file(path, "old");
    // Open without FILE_SHARE_DELETE: Windows then refuses to rename over the file.
    const HANDLE holder = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    // The outcome is only stored here and checked once the holder is closed. An ASSERT at this
    // point would return from the test on failure and leave the handle open.
    const auto replaced = platform::replace_file(path, "new");
    ::CloseHandle(holder);
    EXPECT_FALSE(replaced);
    EXPECT_EQ(test::read_file(path), "old");
    EXPECT_EQ(count_entries(dir.path()), 1) << "no temporary file left behind";
}

// A temporary file left by a call whose process died goes with the next call for the same
// path; one that a call in progress holds open (shared for deletion only, as replace_file
// holds its own) and files that only look similar stay.
TEST(WinReadableFile, LetsOthersWriteRenameAndDeleteTheFileItHolds) {
    test::TempDir dir;
    const auto path = dir.path() / "settings.json";
    test::write_file(path, "old");
    auto reader = platform::ReadableFile::open(path);
    ASSERT_TRUE(reader) << reader.error().message();

    // Each would fail with a sharing violation if the reader did not share write or delete.
    const HANDLE writer = ::CreateFileW(path.c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    // Windows checks sharing both ways, so the writer must also allow the access the reader
    // already has; that is why it shares everything. OPEN_EXISTING does not truncate and nothing
    // is written, so the content is still "old".
    EXPECT_NE(writer, INVALID_HANDLE_VALUE) << ::GetLastError();
    if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
    const auto moved = dir.path() / "moved.json";
    // The reader is still open during the rename and the deletion. Its handle belongs to the file
    // and not to the name, so neither step cuts it off.
    ASSERT_TRUE(::MoveFileExW(path.c_str(), moved.c_str(), 0)) << ::GetLastError();
    EXPECT_TRUE(::DeleteFileW(moved.c_str())) << ::GetLastError();

    // By now the file has no usable name, so read_all can only work through the handle that open
    // took. Opening the path again at this point would fail.
    auto content = reader.value().read_all();
    ASSERT_TRUE(content) << content.error().message();
    EXPECT_EQ(content.value(), "old") << "the reader still reads the file it opened";
}

// Four names that differ in one respect each: a leftover for this target, the same kind of name
// held open, a leftover for another target, and one whose ending is not made of hex digits like
// the others. Only the first may go.
TEST(WinReplaceFile, SweepsAbandonedTemporariesOnly) {
    test::TempDir dir;
    const auto path = dir.path() / "settings.json";
    const auto abandoned = dir.path() / ".settings.json.tmp-0123456789abcdef";
    const auto in_progress = dir.path() / ".settings.json.tmp-fedcba9876543210";
    const auto other_target = dir.path() / ".other.json.tmp-0123456789abcdef";
    const auto not_a_temp = dir.path() / ".settings.json.tmp-notours";
    for (const auto& file : {abandoned, in_progress, other_target, not_a_temp}) test::write_file(file, "partial");
    // Because the handle shares deletion, a plain delete of this file would be allowed. It
    // survives only if the sweep notices that somebody has it open.
    const HANDLE held = ::CreateFileW(in_progress.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const auto replaced = platform::replace_file(path, "new");
    ::CloseHandle(held);
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_EQ(test::read_file(path), "new");
    EXPECT_FALSE(std::filesystem::exists(abandoned));
    EXPECT_TRUE(std::filesystem::exists(in_progress));
    EXPECT_TRUE(std::filesystem::exists(other_target));
    EXPECT_TRUE(std::filesystem::exists(not_a_temp));
    // The four are the new settings.json and the three files that had to stay, so the call's own
    // temporary file is gone too.
    EXPECT_EQ(count_entries(dir.path()), 4);
}

// Calls for the same path from several threads: each sweep may meet the others' temporary
// files, yet every call succeeds and the file ends whole.
TEST(WinReplaceFile, ConcurrentCallsForOnePathAllSucceed) {
    test::TempDir dir;
    const auto path = dir.path() / "settings.json";
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 25;
    // One slot for each thread. Each thread touches only its own slot and the vector does not grow
    // while they run, so no lock is needed; the slots of the others are read only after join.
    std::vector<std::string> failures(THREADS);
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs. The
        // rest is captured by reference and outlives the threads, which are joined below.
        writers.emplace_back([&, t] {
            // Length and letter both depend on the thread: thread 2 writes 1002 times "c". The
            // length of the final file therefore names its writer, and a mixture of two writes
            // would not match.
            const std::string content(1000 + t, static_cast<char>('a' + t));
            for (int round = 0; round < ROUNDS && failures[t].empty(); ++round) {
                if (auto replaced = platform::replace_file(path, content); !replaced)
                    failures[t] = replaced.error().message();
            }
        });
    }
    for (auto& writer : writers) writer.join();
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
    const std::string final_content = test::read_file(path);
    // This has to come before the subtraction: size() is unsigned, so a shorter file would wrap
    // around to a huge number. With 1003 bytes t becomes 3, and the file must be 1003 times "d".
    ASSERT_GE(final_content.size(), 1000u);
    const auto t = static_cast<int>(final_content.size() - 1000);
    ASSERT_LT(t, THREADS);
    EXPECT_EQ(final_content, std::string(1000 + t, static_cast<char>('a' + t)));
    EXPECT_EQ(count_entries(dir.path()), 1) << "no temporary file left behind";
}

// A symbolic link at link naming target (a directory link when directory is true), or false
// when this system does not let the test make one: unprivileged links need Developer Mode,
// and Wine reports success without making any.
bool make_link(const std::filesystem::path& link, const std::filesystem::path& target, bool directory) {
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (directory) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
    if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) return false;
    // The attributes are those of the link itself, not of its target, so a link to nothing passes
    // as well. Looking them up is what catches a system that reports success without making a
    // link.
    const DWORD attributes = ::GetFileAttributesW(link.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool is_link(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, the reparse bit included, so without the first
    // test a missing path would count as a link. Any reparse point passes, not just symbolic
    // links.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

TEST(WinReplaceFile, ThroughALinkReplacesItsTargetAndKeepsTheLink) {
    test::TempDir dir;
    const auto dotfiles = dir.path() / "dotfiles";
    std::filesystem::create_directory(dotfiles);
    test::write_file(dotfiles / "settings.json", "old");
    const auto link = dir.path() / "settings.json";
    if (!make_link(link, dotfiles / "settings.json", false)) GTEST_SKIP() << "no symbolic links here";

    ASSERT_TRUE(platform::replace_file(link, "new"));
    // Renaming a new file over the link's own name would also make "new" readable there, but it
    // would turn the link into an ordinary file and leave the target old. This check and the next
    // tell the two apart.
    EXPECT_TRUE(is_link(link)) << "the link stays a link";
    EXPECT_EQ(test::read_file(dotfiles / "settings.json"), "new");
    EXPECT_EQ(count_entries(dotfiles), 1) << "no temporary file left beside the target";
    EXPECT_EQ(count_entries(dir.path()), 2);
}

// The parent of the dangling link's target is missing as well, so the test also shows that
// replace_file creates no directory to make the link work. The three entries at the end are "dir"
// and the two links.
TEST(WinReplaceFile, ALinkToADirectoryOrToNothingFailsAndChangesNothing) {
    test::TempDir dir;
    std::filesystem::create_directory(dir.path() / "dir");
    const auto to_directory = dir.path() / "to-directory.json";
    const auto dangling = dir.path() / "dangling.json";
    if (!make_link(to_directory, dir.path() / "dir", true) || !make_link(dangling, dir.path() / "missing" / "x", false))
        GTEST_SKIP() << "no symbolic links here";

    const auto to_directory_replaced = platform::replace_file(to_directory, "x");
    ASSERT_FALSE(to_directory_replaced);
    // A link to a directory must give this very error, whereas for the dangling link any failure
    // will do.
    EXPECT_EQ(to_directory_replaced.error(), std::make_error_code(std::errc::is_a_directory));
    EXPECT_FALSE(platform::replace_file(dangling, "x"));
    EXPECT_TRUE(is_link(to_directory));
    EXPECT_TRUE(is_link(dangling));
    EXPECT_EQ(count_entries(dir.path() / "dir"), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
    EXPECT_EQ(count_entries(dir.path()), 3);
}

// Leaving something alone is a successful result with the value LeftAlone, not an error, so
// callers must look at the value to know whether the marker was written. A missing parent
// directory is an error.
TEST(WinEmptyFile, CreatesOrTruncatesAFileAndLeavesADirectoryAlone) {
    test::TempDir dir;
    const auto fresh = dir.path() / ".has-messages";
    auto written = platform::write_empty_file(fresh);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(written.value(), platform::EmptyFileWrite::Written);
    EXPECT_EQ(test::read_file(fresh), "");

    test::write_file(fresh, "stale content");
    written = platform::write_empty_file(fresh);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(written.value(), platform::EmptyFileWrite::Written);
    EXPECT_EQ(test::read_file(fresh), "");

    const auto directory = dir.path() / "dir";
    std::filesystem::create_directory(directory);
    test::write_file(directory / "inside", "kept");
    written = platform::write_empty_file(directory);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(written.value(), platform::EmptyFileWrite::LeftAlone);
    EXPECT_EQ(test::read_file(directory / "inside"), "kept");

    EXPECT_FALSE(platform::write_empty_file(dir.path() / "missing" / ".has-messages"));
}

// A hard link is a second name for the same file, so truncating the marker would empty "precious"
// too. The marker looks like an ordinary file here, unlike a symbolic link, and must still be
// recognised.
TEST(WinEmptyFile, LeavesASecondNameOfAnotherFileAlone) {
    test::TempDir dir;
    test::write_file(dir.path() / "precious", "precious content");
    const auto marker = dir.path() / ".has-messages";
    if (!::CreateHardLinkW(marker.c_str(), (dir.path() / "precious").c_str(), nullptr))
        GTEST_SKIP() << "no hard links here: " << ::GetLastError();
    const auto written = platform::write_empty_file(marker);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(written.value(), platform::EmptyFileWrite::LeftAlone);
    EXPECT_EQ(test::read_file(dir.path() / "precious"), "precious content");
    EXPECT_EQ(test::read_file(marker), "precious content");
}

// Opening the marker in the usual way would lead through the link and truncate "precious". The
// link must be left alone, neither followed nor replaced by an empty file.
TEST(WinEmptyFile, NeverFollowsALink) {
    test::TempDir dir;
    test::write_file(dir.path() / "precious", "precious content");
    const auto marker = dir.path() / ".has-messages";
    if (!make_link(marker, dir.path() / "precious", false)) GTEST_SKIP() << "no symbolic links here";
    const auto written = platform::write_empty_file(marker);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(written.value(), platform::EmptyFileWrite::LeftAlone);
    EXPECT_EQ(test::read_file(dir.path() / "precious"), "precious content");
    EXPECT_TRUE(is_link(marker));
}

TEST(WinResolvedFile, ReadsCopiesBesideAndReplacesOneFile) {
    test::TempDir dir;
    const auto path = dir.path() / "settings.json";
    // Resolving succeeds even if there is no file yet. read then has three outcomes: an error,
    // success with nothing inside for a missing file, or success with the bytes. Hence the two
    // checks before use, and the double star that unwraps both layers.
    auto missing = platform::ResolvedFile::resolve(path);
    ASSERT_TRUE(missing) << missing.error().message();
    auto nothing = missing->read();
    ASSERT_TRUE(nothing) << nothing.error().message();
    EXPECT_FALSE(nothing->has_value()) << "no file reads as nothing";

    test::write_file(path, std::string("old\0bytes\r\n", 11));
    auto file = platform::ResolvedFile::resolve(path);
    ASSERT_TRUE(file) << file.error().message();
    auto content = file->read();
    ASSERT_TRUE(content) << content.error().message();
    ASSERT_TRUE(content->has_value());
    EXPECT_EQ(**content, std::string("old\0bytes\r\n", 11));

    ASSERT_TRUE(file->create_beside("settings.json.copy", **content));
    EXPECT_EQ(test::read_file(dir.path() / "settings.json.copy"), std::string("old\0bytes\r\n", 11));
    // create_beside takes a bare name, puts the file in the directory of the resolved one and
    // never writes over an existing file. The second call must fail with file_exists and leave the
    // first copy's bytes as they were.
    const auto taken = file->create_beside("settings.json.copy", "other");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), std::make_error_code(std::errc::file_exists));
    EXPECT_EQ(test::read_file(dir.path() / "settings.json.copy"), std::string("old\0bytes\r\n", 11));

    // The same object serves for reading, copying and replacing, so a caller can keep a copy of
    // the old bytes before the new ones take their place.
    ASSERT_TRUE(file->replace("new"));
    EXPECT_EQ(test::read_file(path), "new");
    EXPECT_EQ(count_entries(dir.path()), 2) << "the file and its copy, no temporary file";
}

// Once resolved, the file stays the one the link led to, though the link is turned elsewhere.
TEST(WinResolvedFile, KeepsToTheFileTheLinkLedTo) {
    test::TempDir dir;
    test::write_file(dir.path() / "A.json", "a");
    test::write_file(dir.path() / "B.json", "b");
    const auto link = dir.path() / "settings.json";
    if (!make_link(link, dir.path() / "A.json", false)) GTEST_SKIP() << "no symbolic links here";
    auto file = platform::ResolvedFile::resolve(link);
    ASSERT_TRUE(file) << file.error().message();
    // DeleteFileW on a symbolic link removes the link and not its target, so A.json is still there
    // when the name is linked to B.json.
    ASSERT_TRUE(::DeleteFileW(link.c_str())) << ::GetLastError();
    ASSERT_TRUE(make_link(link, dir.path() / "B.json", false));

    // Following the link again would now give "b". Both read and replace must stay with A.json, so
    // that a save never mixes the content of one file with the place of another.
    auto content = file->read();
    ASSERT_TRUE(content && content->has_value());
    EXPECT_EQ(**content, "a");
    ASSERT_TRUE(file->replace("a, saved"));
    EXPECT_EQ(test::read_file(dir.path() / "A.json"), "a, saved");
    EXPECT_EQ(test::read_file(dir.path() / "B.json"), "b");
    EXPECT_TRUE(is_link(link));
}

// A save over a file that loading could not use keeps its bytes beside it first.
TEST(WinSettingsSave, KeepsAFileItCannotReadBesideTheNewOne) {
    const test::TempHome home;
    // The text stops after a comma with the outer brace still open, so it is not valid JSON,
    // though its beginning looks like real settings.
    const std::string cut_short = "{\"theme\":\"dark\",\"editor\":{\"font\":12},";
    test::write_file(home.path() / "settings.json", cut_short);
    ASSERT_TRUE(save_sync_settings(SyncSettings{}));
    std::vector<std::string> copies;
    for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
        const std::string name = entry.path().filename().string();
        if (name != "settings.json") copies.push_back(name);
    }
    // Everything except settings.json counts as a copy, so this also fails if a temporary file
    // stays behind.
    ASSERT_EQ(copies.size(), 1u);
    // rfind with position 0 can only match at the very start, which makes this a test for the
    // prefix. The next check compares the length alone: 25 characters of prefix and 16 of time
    // stamp, 41 in all.
    EXPECT_EQ(copies[0].rfind("settings.json.unreadable-", 0), 0u) << copies[0];
    EXPECT_EQ(copies[0].size(), std::string("settings.json.unreadable-20260131T091500Z").size()) << copies[0];
    EXPECT_EQ(test::read_file(home.path() / copies[0]), cut_short);
    // The copy holds the old bytes, and the new file must load as the defaults that were saved. A
    // file that cannot be used might load as defaults as well, so the search for "sync" shows that
    // the save really wrote its content.
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
    EXPECT_NE(test::read_file(home.path() / "settings.json").find("\"sync\""), std::string::npos);
}

TEST(WinTempDir, MakesFreshEmptyDirectoriesUnderTheUsersTempDirectory) {
    std::wstring base(MAX_PATH + 1, L'\0');
    // GetTempPathW returns the length without the closing NUL, and resize cuts the buffer down to
    // it. The path ends in a backslash, so the comparison below takes parent_path() of it to drop
    // that separator.
    base.resize(::GetTempPathW(static_cast<DWORD>(base.size()), base.data()));
    std::set<std::filesystem::path> made;
    for (int i = 0; i < 3; ++i) {
        auto dir = platform::make_private_temp_dir("qor-win-test-");
        ASSERT_TRUE(dir) << dir.error().message();
        const auto& path = dir.value();
        // insert reports false for a path already in the set. The directories all stay in place
        // until the loop is over, so each call has to find a name that is still free.
        EXPECT_TRUE(made.insert(path).second) << "names repeat: " << path;
        EXPECT_TRUE(std::filesystem::is_directory(path));
        EXPECT_EQ(count_entries(path), 0);
        EXPECT_EQ(path.parent_path(), std::filesystem::path(base).parent_path());
        EXPECT_EQ(path.filename().native().rfind(L"qor-win-test-", 0), 0u) << path;
    }
    // remove takes away a directory only if it is empty, which these still are, as nothing was put
    // into them.
    for (const auto& path : made) std::filesystem::remove(path);
}

TEST(WinReservedNames, DeviceNamesAndCharactersWindowsRefuses) {
    struct Case {
        const char* name;
        bool reserved;
    };
    // For device names, case does not matter and only the part before the first dot counts, less
    // any spaces at its end: "com9.tar.gz" is judged as "com9" and "CON .txt" as "CON". COM and
    // LPT need exactly one digit from 1 to 9, so COM0 and COM10 are free, but superscript digits
    // such as the bytes C2 B9 count too. Any name ending in a dot or a space is refused, which
    // covers "." and "..", while a leading one is fine.
    const Case cases[] = {
        {"CON", true},
        {"con", true},
        {"Prn", true},
        {"AUX", true},
        {"NUL", true},
        {"nul.txt", true},
        {"COM1", true},
        {"com9.tar.gz", true},
        {"LPT1", true},
        {"lpt9", true},
        {"CON .txt", true},
        {"COM\xc2\xb9", true},
        {"lpt\xc2\xb3.log", true},
        {"owl.", true},
        {"owl ", true},
        {".", true},
        {"..", true},
        {"a<b", true},
        {"a>b", true},
        {"a:b", true},
        {"a\"b", true},
        {"a|b", true},
        {"a?b", true},
        {"a*b", true},
        {"tab\there", true},
        {"\x1f", true},
        {"COM0", false},
        {"COM10", false},
        {"LPT", false},
        {"CONSOLE", false},
        {"nul-owl", false},
        {"auxiliary.txt", false},
        {"render-owl", false},
        {"owl.w1", false},
        {".hidden", false},
        {" lead", false},
        {"caf\xc3\xa9", false},
        {"COM\xc2\xb2x", false},
        {"", false},
    };
    for (const Case& c : cases) {
        // The quotes in the message make a trailing space or an empty name visible when a case
        // fails.
        EXPECT_EQ(platform::is_reserved_path_component(c.name), c.reserved) << '"' << c.name << '"';
    }
}

}  // namespace
}  // namespace qor
