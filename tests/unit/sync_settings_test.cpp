// The sync settings record in the shared settings file: what every kind of file loads as,
// and the exact bytes each save leaves behind.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <qor/owlery.h>

#include "json/json_text.h"
#include "support/test_support.h"

namespace qor {
namespace {

namespace fs = std::filesystem;

// A file saved from the default record where there was none, byte for byte.
constexpr std::string_view DEFAULT_FILE = R"({
  "sync": {
    "state": "unset",
    "remote_url": null,
    "last_prompted_ts": null,
    "remind_after_ts": null,
    "acked_ts": null,
    "consecutive_failures": 0,
    "recovered_aborts": 0,
    "last_failure_ts": null,
    "last_failure_reason": null,
    "next_retry_after_ts": null
  }
})";

// The "sync" member of a default record with the given state, as written at the top level.
std::string sync_member(std::string_view state) {
    // The text starts with the member's own indent and stops at its closing brace, with no comma
    // or newline, so the caller adds whatever stands around it: "{\n" + sync_member("unset") +
    // "\n}" is exactly DEFAULT_FILE, and ",\n" goes between it and a member that follows.
    return R"(  "sync": {
    "state": ")" +
           std::string(state) + R"(",
    "remote_url": null,
    "last_prompted_ts": null,
    "remind_after_ts": null,
    "acked_ts": null,
    "consecutive_failures": 0,
    "recovered_aborts": 0,
    "last_failure_ts": null,
    "last_failure_reason": null,
    "next_retry_after_ts": null
  })";
}

// Only the state differs from the default record, so a load expected to equal this must also have
// left the texts absent and both counters at 0.
SyncSettings with_state(SyncState state) {
    SyncSettings settings;
    settings.state = state;
    return settings;
}

// Each member differs from its default and from the others of its type, so a reader or writer that
// drops one or swaps two of them fails the comparison. FULL_RECORD_FILE and the "array in table
// order" case spell out the same values; change all three together.
SyncSettings full_record() {
    SyncSettings settings;
    settings.state = SyncState::Failing;
    settings.remote_url = "git@github.com:someone/vantil-context.git";
    settings.last_prompted_ts = "2026-01-31T09:15:00Z";
    settings.remind_after_ts = "2026-02-01T00:00:00Z";
    // Present but empty, which is not the same as absent: it is written as "" where an absent text
    // is written as null.
    settings.acked_ts = "";
    settings.consecutive_failures = 3;
    // The largest value a counter takes, 2^32 - 1, so the full record also exercises the upper
    // bound.
    settings.recovered_aborts = 4294967295u;
    settings.last_failure_ts = "2026-01-31T10:00:00Z";
    settings.last_failure_reason = "push rejected";
    settings.next_retry_after_ts = "2026-01-31T11:00:00Z";
    return settings;
}

// Used in both directions: as input that must load as full_record(), and as the exact bytes a save
// of that record must leave. It ends at the closing brace, without a newline.
constexpr std::string_view FULL_RECORD_FILE = R"({
  "sync": {
    "state": "failing",
    "remote_url": "git@github.com:someone/vantil-context.git",
    "last_prompted_ts": "2026-01-31T09:15:00Z",
    "remind_after_ts": "2026-02-01T00:00:00Z",
    "acked_ts": "",
    "consecutive_failures": 3,
    "recovered_aborts": 4294967295,
    "last_failure_ts": "2026-01-31T10:00:00Z",
    "last_failure_reason": "push rejected",
    "next_retry_after_ts": "2026-01-31T11:00:00Z"
  }
})";

// Puts the ten members on one line, in the order of the file, so that a failed load shows both
// records in full. The default record gives "unset null null null null 0 0 null null null". The
// load cases compare these texts and not the records themselves, so a member left out here would
// go unchecked by them.
std::string describe(const SyncSettings& s) {
    // The quotes keep an absent text apart from an empty one and from one that holds the word
    // null: null, "" and "null" come out as three different texts.
    const auto text = [](const std::optional<std::string>& value) { return value ? "\"" + *value + "\"" : "null"; };
    return std::string(sync_state_text(s.state)) + " " + text(s.remote_url) + " " + text(s.last_prompted_ts) + " " +
           text(s.remind_after_ts) + " " + text(s.acked_ts) + " " + std::to_string(s.consecutive_failures) + " " +
           std::to_string(s.recovered_aborts) + " " + text(s.last_failure_ts) + " " + text(s.last_failure_reason) +
           " " + text(s.next_retry_after_ts);
}

// A depth of 2 gives "[[]]". A depth of 0 gives an empty text, which is no JSON value, so callers
// pass at least 1.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each test gets a fresh home in QOR_HOME.
class SyncSettingsFile : public ::testing::Test {
protected:
    fs::path settings_path() const { return home_.path() / "settings.json"; }
    void write(std::string_view content) const { test::write_file(settings_path(), content); }
    std::string read() const { return test::read_file(settings_path()); }
    // Names come in whatever order the directory yields them. Tests therefore compare this list
    // only by its size or against a single name; kept_copies sorts before it returns.
    std::vector<std::string> home_entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(home_.path()))
            names.push_back(entry.path().filename().string());
        return names;
    }
    // The names of the copies that saves kept of files they could not read, in name order.
    std::vector<std::string> kept_copies() const {
        std::vector<std::string> names;
        for (const std::string& name : home_entries()) {
            // The trailing hyphen belongs to the prefix: settings.json itself and the hidden
            // temporary files do not match.
            if (name.starts_with("settings.json.unreadable-")) names.push_back(name);
        }
        // Sorted so that the results of two calls can be compared directly, as the test does that
        // checks a second save adds no copy.
        std::sort(names.begin(), names.end());
        return names;
    }
    // Empties the home but leaves the directory itself in place. Tests that run many cases in one
    // home call it between them, because a copy kept for one case would otherwise be counted in
    // the next.
    void clear_home() const {
        for (const auto& entry : fs::directory_iterator(home_.path())) fs::remove_all(entry.path());
    }

    test::TempHome home_;
};

// One row of a load table. The content is a std::string so that it can hold a NUL byte, but a row
// that needs one must add it as a character: a conversion from a plain literal stops at the first
// NUL.
struct LoadCase {
    std::string what;
    std::string content;
    SyncSettings expected;
};

// Adds the table check to the file fixture. The tests built on it only write the file and load it;
// those that save use SyncSettingsFile directly.
class SyncSettingsLoad : public SyncSettingsFile {
protected:
    // Writes each case's content as the file and expects it to load as the case's record.
    void expect_each_loads(const std::vector<LoadCase>& cases) const {
        // The cases share one home, and each write replaces the content of the case before it. The
        // trace names the case, since a failure inside this loop would otherwise point at the same
        // line for all of them.
        for (const LoadCase& c : cases) {
            SCOPED_TRACE(c.what);
            write(c.content);
            // The load takes no path: it finds the file through QOR_HOME, which the fixture's home
            // has set.
            EXPECT_EQ(describe(load_sync_settings()), describe(c.expected));
        }
    }
};

// The last case holds a perfectly good record under another key. It must load as the default, so
// the reader looks for "sync" at the top level and does not search for something shaped like a
// record.
TEST_F(SyncSettingsLoad, TakesTheSyncMemberOfAnObjectAmongOtherMembers) {
    expect_each_loads({
        {"empty object", "{}", SyncSettings{}},
        {"other members around sync", R"({"a": 1, "sync": {"state": "declined"}, "z": 2})",
         with_state(SyncState::Declined)},
        {"the full record", std::string(FULL_RECORD_FILE), full_record()},
        {"surrounding JSON whitespace", " \t\r\n{\"sync\": {\"state\": \"enabled\"}}\r\n\t ",
         with_state(SyncState::Enabled)},
        {"no sync member", R"({"other": {"state": "enabled"}})", SyncSettings{}},
    });
}

// Most of these texts contain an enabled state on purpose: a reader that salvaged the record from
// a broken file would answer enabled instead of unset. The cut-short case lacks only the outer
// closing brace. In the NUL case the object before the NUL is complete, so a reader that treats
// the content as a C string would accept it.
TEST_F(SyncSettingsLoad, GivesTheDefaultRecordForAFileThatIsNoJsonObject) {
    const SyncSettings unset;
    expect_each_loads({
        {"empty file", "", unset},
        {"only whitespace", " \n", unset},
        {"top-level array", R"([{"sync": {"state": "enabled"}}])", unset},
        {"top-level string", R"("sync")", unset},
        {"top-level number", "42", unset},
        {"cut short", R"({"sync": {"state": "enabled"})", unset},
        {"byte-order mark", "\xEF\xBB\xBF{\"sync\": {\"state\": \"enabled\"}}", unset},
        {"invalid UTF-8 in the record", "{\"sync\": {\"state\": \"enabled\", \"remote_url\": \"\xff\"}}", unset},
        {"invalid UTF-8 in another member", "{\"a\": \"\xc3\", \"sync\": {\"state\": \"enabled\"}}", unset},
        {"trailing content", R"({"sync": {"state": "enabled"}} x)", unset},
        {"a second value", R"({"sync": {"state": "enabled"}}{})", unset},
        {"NUL byte after the value", std::string(R"({"sync": {"state": "enabled"}})") + '\0' + "x", unset},
        {"form feed is not whitespace", "\f{\"sync\": {\"state\": \"enabled\"}}", unset},
        {"comment", R"(/* c */ {"sync": {"state": "enabled"}})", unset},
        {"trailing comma", R"({"sync": {"state": "enabled",}})", unset},
    });
}

// JSON by the grammar, however hard for other readers: the record still loads.
TEST_F(SyncSettingsLoad, TakesTheRecordFromJsonThatIsHardForOtherReaders) {
    const SyncSettings enabled = with_state(SyncState::Enabled);
    expect_each_loads({
        {"escaped lone surrogate elsewhere", R"({"a": "\ud800", "sync": {"state": "enabled"}})", enabled},
        {"number beyond double range elsewhere", R"({"big": 1e999, "sync": {"state": "enabled"}})", enabled},
        {"integer beyond 64 bits elsewhere", R"({"id": -123456789012345678901234567890, "sync": {"state": "enabled"}})",
         enabled},
        {"lone surrogate in an unknown member of sync", R"({"sync": {"note": "\udfff", "state": "enabled"}})", enabled},
        {"escaped key and state", R"({"\u0073ync": {"st\u0061te": "\u0065nabled"}})", enabled},
    });
}

// The outer object is a level too, so MAX_JSON_NESTING - 1 arrays inside it reach the limit
// exactly. Past the limit the text must still be well formed: the cut-short case opens arrays that
// nothing closes, and the whole file then gives the default. The last case has brackets in a
// string on both sides of an escaped quote, so a reader that counts brackets without following
// strings and their escapes would lose its place.
TEST_F(SyncSettingsLoad, TakesTheRecordBesideMembersNestedPastTheLimit) {
    const SyncSettings enabled = with_state(SyncState::Enabled);
    expect_each_loads({
        {"nesting past the limit elsewhere",
         R"({"sync": {"state": "enabled"}, "deep": )" + nested_arrays(4 * MAX_JSON_NESTING) + "}", enabled},
        {"nesting past the limit, cut short",
         R"({"sync": {"state": "enabled"}, "deep": )" + std::string(4 * MAX_JSON_NESTING, '[') + "}", SyncSettings{}},
        {"nesting at the limit",
         R"({"sync": {"state": "enabled"}, "deep": )" + nested_arrays(MAX_JSON_NESTING - 1) + "}", enabled},
        {"brackets inside strings do not nest",
         R"({"sync": {"state": "enabled"}, "s": ")" + std::string(200, '[') + "\\\"" + std::string(200, '{') + "\"}",
         enabled},
    });
}

// In the array form the position decides the member: ["enabled"] sets the state and leaves the
// other nine at their defaults, while an eleventh element or a wrong type in any place discards
// the record. In ["enabled", 5] the 5 lands on remote_url, so even the valid state is lost. Names
// are matched with their case, which makes "Remote_url": 5 an unknown member to skip and not a
// remote_url of the wrong type.
TEST_F(SyncSettingsLoad, TakesTheSyncMemberAsAnObjectOrAnArrayInTableOrder) {
    const SyncSettings unset;
    const SyncSettings enabled = with_state(SyncState::Enabled);
    expect_each_loads({
        {"sync null", R"({"sync": null})", unset},
        {"sync number", R"({"sync": 1})", unset},
        {"sync string", R"({"sync": "enabled"})", unset},
        {"sync true", R"({"sync": true})", unset},
        {"sync empty object", R"({"sync": {}})", unset},
        {"unknown members skipped whatever their value",
         R"({"sync": {"extra": [1, {"x": null}], "state": "enabled", "Remote_url": 5}})", enabled},
        {"array of one", R"({"sync": ["enabled"]})", enabled},
        {"empty array", R"({"sync": []})", unset},
        {"array in table order",
         R"({"sync": ["failing", "git@github.com:someone/vantil-context.git", "2026-01-31T09:15:00Z",
             "2026-02-01T00:00:00Z", "", 3, 4294967295, "2026-01-31T10:00:00Z", "push rejected",
             "2026-01-31T11:00:00Z"]})",
         full_record()},
        {"array of eleven", R"({"sync": ["enabled", null, null, null, null, 0, 0, null, null, null, null]})", unset},
        {"array element of the wrong type", R"({"sync": ["enabled", 5]})", unset},
    });
}

// The last value decides even when it is invalid: with "enabled" followed by "bogus" the record is
// discarded, and the reader does not fall back to the earlier good state.
TEST_F(SyncSettingsLoad, TakesTheLastOfDuplicateKeys) {
    const SyncSettings declined = with_state(SyncState::Declined);
    expect_each_loads({
        {"duplicate sync", R"({"sync": {"state": "enabled"}, "a": 1, "sync": {"state": "declined"}})", declined},
        {"duplicate state", R"({"sync": {"state": "enabled", "state": "declined"}})", declined},
        {"duplicate state, the last invalid", R"({"sync": {"state": "enabled", "state": "bogus"}})", SyncSettings{}},
    });
}

// Besides the plain string, a state may be an object with exactly one member, named by a state's
// text and holding null: {"declined": null} is declined. A second member, another value or an
// empty object makes it invalid.
TEST_F(SyncSettingsLoad, TakesEveryStateByItsExactTextAndNothingElse) {
    const SyncSettings declined = with_state(SyncState::Declined);
    std::vector<LoadCase> cases = {
        {"state remind-later", R"({"sync": {"state": "remind-later"}})", with_state(SyncState::RemindLater)},
        {"state failing", R"({"sync": {"state": "failing"}})", with_state(SyncState::Failing)},
        {"state unset", R"({"sync": {"state": "unset", "remote_url": "u"}})",
         [] {
             // Here remote_url must survive beside an unset state. This is the counterpart of the
             // bad states below, where the same "u" must vanish, and it shows that their empty
             // remote_url comes from discarding the record and not from the state being unset.
             SyncSettings s;
             s.remote_url = "u";
             return s;
         }()},
        {"state as an object naming a stored text", R"({"sync": {"state": {"declined": null}}})", declined},
        {"state as an object naming remind-later", R"({"sync": {"state": {"remind-later": null}}})",
         with_state(SyncState::RemindLater)},
    };
    // The list holds C strings, so each is converted to a std::string here, which the
    // concatenations below need. Each entry is raw JSON: "null" in the list is the value null,
    // whereas the quoted entries are JSON strings.
    for (const std::string bad_state :
         {R"("remind_later")", R"("Enabled")", R"("UNSET")", R"(" enabled")", R"("")", "null", "1", "true", "[]",
          R"(["enabled"])", R"({"declined": 1})", R"({"declined": null, "enabled": null})", R"({"Declined": null})",
          "{}", R"({"declined": {}})"}) {
        // For null the content becomes {"sync": {"state": null, "remote_url": "u"}}. The expected
        // record has no remote_url, so a reader that only replaced the bad state by unset would
        // fail.
        cases.push_back(
            {"state " + bad_state, R"({"sync": {"state": )" + bad_state + R"(, "remote_url": "u"}})", SyncSettings{}});
    }
    expect_each_loads(cases);
}

// A text member is a string (even empty) when present, null when absent; anything else fails.
TEST_F(SyncSettingsLoad, TakesATextMemberAsAStringOrNullAndNothingElse) {
    const SyncSettings unset;
    const SyncSettings enabled = with_state(SyncState::Enabled);
    std::vector<LoadCase> cases;
    // Assigning an empty string makes the optional present. The expected record thus differs from
    // the default, and describe shows it as "" and not as null.
    SyncSettings empty_url;
    empty_url.remote_url = "";
    cases.push_back({"empty remote_url is present", R"({"sync": {"remote_url": ""}})", empty_url});
    SyncSettings escaped;
    escaped.last_failure_reason = std::string("q\"b\\s/\xc3\xa9\xf0\x9f\x98\x80\x7f\n") + '\0';
    cases.push_back({"escapes in a text",
                     R"({"sync": {"last_failure_reason": "q\"b\\s\/\u00e9\ud83d\ude00\u007f\n\u0000"}})", escaped});
    cases.push_back({"null text", R"({"sync": {"state": "enabled", "remote_url": null}})", enabled});
    // The record's texts are Unicode; an unpaired surrogate is not.
    cases.push_back({"lone surrogate in a text", R"({"sync": {"state": "enabled", "remote_url": "\ud800"}})", unset});
    // The text before the lone surrogate is a valid state, so this also shows that a state is not
    // matched by its beginning.
    cases.push_back({"lone surrogate in state", R"({"sync": {"state": "enabled\udc00"}})", unset});
    // The first and the last text member of the record stand for the others. Each gets a value of
    // every JSON type except string and null.
    for (const std::string member : {"remote_url", "next_retry_after_ts"}) {
        for (const std::string bad : {"5", "true", "[]", "{}", R"(["u"])"}) {
            // For remote_url and 5 the content is {"sync": {"state": "enabled", "remote_url": 5}}.
            // The state is valid, so the expected default shows that one bad text discards the
            // whole record.
            cases.push_back(
                {member + " " + bad, R"({"sync": {"state": "enabled", ")" + member + R"(": )" + bad + "}}", unset});
        }
    }
    expect_each_loads(cases);
}

// Counters: plain integers 0 to 4294967295; anything else discards the whole record.
TEST_F(SyncSettingsLoad, TakesACounterAsAPlainIntegerUpTo4294967295AndNothingElse) {
    std::vector<LoadCase> cases;
    for (const std::string member : {"consecutive_failures", "recovered_aborts"}) {
        // The expected record at the upper bound. The conditional below yields a reference to the
        // counter that the name selects, so the assignment sets that one and the other stays 0.
        SyncSettings largest = with_state(SyncState::Declined);
        (member == "consecutive_failures" ? largest.consecutive_failures : largest.recovered_aborts) = 4294967295u;
        cases.push_back(
            {member + " 4294967295", R"({"sync": {"state": "declined", ")" + member + R"(": 4294967295}})", largest});
        // 4294967296 and 18446744073709551616 are 2^32 and 2^64, which would both wrap to 0 if cut
        // to 32 or 64 bits, so a reader that converts before it checks the range would take them.
        // "-0", "1.0", "1e2" and "1E0" are whole numbers in value but are refused for their
        // notation. Unlike a text member, a counter does not take null.
        for (const std::string bad : {"4294967296", "18446744073709551616", "-1", "-0", "1.0", "1e2", "1E0", "0.5",
                                      "null", R"("1")", "true", "[1]"}) {
            // The valid declined state makes a partial reading visible: the bad counter must take
            // the state down with it and not merely load as 0.
            cases.push_back({member + " " + bad, R"({"sync": {"state": "declined", ")" + member + R"(": )" + bad + "}}",
                             SyncSettings{}});
        }
    }
    expect_each_loads(cases);
}

TEST_F(SyncSettingsFile, LoadsTheDefaultRecordWithoutAFile) {
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
    // A directory now stands at the file's name. Loading answers the default for it as well, and
    // the record in the file inside must not be picked up.
    fs::create_directory(settings_path());
    test::write_file(settings_path() / "inside", R"({"sync": {"state": "enabled"}})");
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
}

// Uses its own directory and environment setting instead of the fixture, because the home named in
// QOR_HOME must not exist yet, and neither must its parent.
TEST(SyncSettingsHome, LoadAndSaveCreateAMissingHomeAndWriteNothingElse) {
    test::TempDir base;
    const fs::path home = base.path() / "a" / "home";
    // Declared after base and therefore destroyed before it, so the setting does not outlive the
    // directory it names.
    test::ScopedEnv env("QOR_HOME", home.string());
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
    EXPECT_TRUE(fs::is_directory(home));
    EXPECT_TRUE(fs::is_empty(home)) << "loading never writes the file";

    // The load above has already created both levels. Removing them makes the save create them on
    // its own.
    fs::remove_all(base.path() / "a");
    ASSERT_TRUE(save_sync_settings(SyncSettings{}));
    EXPECT_EQ(test::read_file(home / "settings.json"), DEFAULT_FILE);
    std::vector<std::string> entries;
    // The recursive walk lists directories as well as files, so the two levels and the file make
    // three. A leftover temporary file or an extra directory would make it more.
    for (const auto& entry : fs::recursive_directory_iterator(base.path())) entries.push_back(entry.path().string());
    EXPECT_EQ(entries.size(), 3u) << "only a, a/home and a/home/settings.json";
}

// One row of a save table: the file before, and its exact bytes after a load and a save. An absent
// "before" and an empty one are different cases: no file at all, and a file of no bytes.
struct SaveCase {
    std::string what;
    std::optional<std::string> before;  // nothing: no file
    std::string expected;
    bool kept = false;  // the file is not a JSON object, so the save keeps a copy of it
};

// Each file is loaded and the record saved back unchanged, as the sync prompt does.
TEST_F(SyncSettingsFile, SavingTheLoadedRecordWritesTheFixedForm) {
    // The whole file when sync is its only member. Both the object with unknown members and the
    // array form must come out as this.
    const std::string declined_only = "{\n" + sync_member("declined") + "\n}";
    // A sync member already in the file keeps its place, whatever it held; a missing one is added
    // last. The empty file is no object either, yet it leaves no copy, so its "kept" stays false.
    // In the remote_url case, 18 is the length of "remote_url": null with its quotes: 12 for the
    // quoted name, 2 for the colon and space, 4 for null. A change to that layout must change the
    // number.
    const std::vector<SaveCase> cases = {
        {"no file", std::nullopt, std::string(DEFAULT_FILE)},
        {"empty object", "{}", std::string(DEFAULT_FILE)},
        {"other members keep their places and values", R"({"a":1,"sync":{"state":"declined"},"z":2})",
         "{\n  \"a\": 1,\n" + sync_member("declined") + ",\n  \"z\": 2\n}"},
        {"sync appended after the other members", R"({"b": [true, {}], "a": "x"})",
         "{\n  \"b\": [\n    true,\n    {}\n  ],\n  \"a\": \"x\",\n" + sync_member("unset") + "\n}"},
        {"a sync that was not a record is replaced in place", R"({"sync": 5, "z": null})",
         "{\n" + sync_member("unset") + ",\n  \"z\": null\n}"},
        {"duplicate sync keeps the first place and the last value",
         R"({"a": 1, "sync": {"state": "enabled"}, "b": 2, "sync": {"state": "declined"}})",
         "{\n  \"a\": 1,\n" + sync_member("declined") + ",\n  \"b\": 2\n}"},
        {"unknown members of sync are dropped", R"({"sync": {"state": "declined", "extra": [1, 2]}})", declined_only},
        {"array form is written as an object", R"({"sync": ["declined"]})", declined_only},
        {"empty remote_url stays a string", R"({"sync": {"remote_url": ""}})",
         "{\n" +
             std::string(sync_member("unset"))
                 .replace(sync_member("unset").find("\"remote_url\": null"), 18, "\"remote_url\": \"\"") +
             "\n}"},
        {"top-level array", R"([{"sync": {"state": "declined"}}])", std::string(DEFAULT_FILE), true},
        {"top-level string", R"("x")", std::string(DEFAULT_FILE), true},
        {"top-level number", "42", std::string(DEFAULT_FILE), true},
        {"not JSON", R"({"a": 1,)", std::string(DEFAULT_FILE), true},
        {"empty file", "", std::string(DEFAULT_FILE)},
        {"byte-order mark", "\xEF\xBB\xBF{\"a\": 1, \"sync\": {\"state\": \"declined\"}}", std::string(DEFAULT_FILE),
         true},
        {"invalid UTF-8", "{\"a\": \"\xff\", \"sync\": {\"state\": \"declined\"}}", std::string(DEFAULT_FILE), true},
        {"a file in the written form is reproduced", std::string(FULL_RECORD_FILE), std::string(FULL_RECORD_FILE)},
    };
    for (const SaveCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs an empty home: the "no file" case must find no file, and the counts
        // below must see only this case's copies.
        clear_home();
        if (c.before) write(*c.before);
        // The load comes first, so for a file that is no object the record saved is the default
        // one. That is why those cases expect DEFAULT_FILE even where the old text mentioned a
        // declined state.
        ASSERT_TRUE(save_sync_settings(load_sync_settings()));
        EXPECT_EQ(read(), c.expected);
        const std::vector<std::string> copies = kept_copies();
        if (c.kept) {
            // Stops the test here if there is no copy, since the next line reads the first
            // element. Reading c.before there is fine because the rows marked as kept all have a
            // content.
            ASSERT_EQ(copies.size(), 1u);
            EXPECT_EQ(test::read_file(home_.path() / copies[0]), *c.before);
        } else {
            EXPECT_EQ(copies, std::vector<std::string>{});
        }
        // The 1 is settings.json itself. A temporary file left by the save would raise the count,
        // as it is neither the file nor a copy.
        EXPECT_EQ(home_entries().size(), 1 + copies.size()) << "nothing else is left in the home";
    }
}

// Members of other features are written back as read, in the fixed layout and notation.
constexpr std::string_view KEPT_MEMBERS_BEFORE =
    R"({"n":[1,-2,1.5,1.0,1e2,1E+2,0.1,-0.0,1e20,1.5e-7,123456789012345678901234567890,)"
    R"(18446744073709551615,-9223372036854775808,0.00001,1e-6,1e16,1e15,2.5e-5,5e-324,)"
    R"(1.7976931348623157e308,123.456],)"
    R"("s":"\/\u00e9\u007f\u001F\ud83d\ude00\"\\\b\f\n\r\t\u0000\u000b",)"
    R"("k\"ey\n":"v","e":{},"a":[],"t":true,"f":false,"z":null,)"
    R"("o":{"k":{"deep":[[],[{}],{"x":[1]}]}}})";

const std::string KEPT_MEMBERS_AFTER = std::string(R"({
  "n": [
    1,
    -2,
    1.5,
    1.0,
    100.0,
    100.0,
    0.1,
    -0.0,
    1e20,
    1.5e-7,
    123456789012345678901234567890,
    18446744073709551615,
    -9223372036854775808,
    0.00001,
    1e-6,
    1e16,
    1000000000000000.0,
    0.000025,
    5e-324,
    1.7976931348623157e308,
    123.456
  ],
  "s": "/)") + "\xc3\xa9\x7f" + R"(\u001f)" +
                                       "\xf0\x9f\x98\x80" + R"(\"\\\b\f\n\r\t\u0000\u000b",
  "k\"ey\n": "v",
  "e": {},
  "a": [],
  "t": true,
  "f": false,
  "z": null,
  "o": {
    "k": {
      "deep": [
        [],
        [
          {}
        ],
        {
          "x": [
            1
          ]
        }
      ]
    }
  },
)" + sync_member("unset") + "\n}";

TEST_F(SyncSettingsFile, KeptMembersFollowTheWrittenForm) {
    // This file has no sync member, so the load gives the default record and the save adds it as
    // the last member, where KEPT_MEMBERS_AFTER expects it.
    write(KEPT_MEMBERS_BEFORE);
    ASSERT_TRUE(save_sync_settings(load_sync_settings()));
    EXPECT_EQ(read(), KEPT_MEMBERS_AFTER);
    // Once in the written form, a file is reproduced byte for byte.
    ASSERT_TRUE(save_sync_settings(load_sync_settings()));
    EXPECT_EQ(read(), KEPT_MEMBERS_AFTER);
}

// Files that are JSON by RFC 8259's grammar but hold what a double, a 64-bit integer or
// UTF-8 cannot: a save changes only "sync", and every other member keeps its place and its
// value, with its text where the written form could not carry the value.
TEST_F(SyncSettingsFile, ForeignMembersKeepTheirValuesExactly) {
    const std::string declined = sync_member("declined");
    const std::string unset = sync_member("unset");
    const std::vector<SaveCase> cases = {
        {"a number beyond double range", R"({"theme": "dark", "big": 1e999, "sync": {"state": "declined"}})",
         "{\n  \"theme\": \"dark\",\n  \"big\": 1e999,\n" + declined + "\n}"},
        {"an unpaired surrogate escape", R"({"theme": "dark", "name": "\ud800", "sync": {"state": "declined"}})",
         "{\n  \"theme\": \"dark\",\n  \"name\": \"\\ud800\",\n" + declined + "\n}"},
        {"an integer beyond 64 bits", R"({"id": 123456789012345678901234567890, "sync": {"state": "declined"}})",
         "{\n  \"id\": 123456789012345678901234567890,\n" + declined + "\n}"},
        {"numbers that a double would change",
         R"({"n": [1e999, -1E400, 1e-400, 0.1e-999, 3.141592653589793238462643383279, 1.0000000000000000000001,)"
         R"( 100000000000000000000000000000000000000001e-40, 18446744073709551616, -9223372036854775809, -0]})",
         "{\n  \"n\": [\n    1e999,\n    -1E400,\n    1e-400,\n    0.1e-999,\n    3.141592653589793238462643383279,\n"
         "    1.0000000000000000000001,\n    100000000000000000000000000000000000000001e-40,\n"
         "    18446744073709551616,\n    -9223372036854775809,\n    -0\n  ],\n" +
             unset + "\n}"},
        {"numbers that a double keeps take the written form", R"({"n": [1e2, 1.50, 0.10e1, -0.0e5, 12345e-3, 5E-1]})",
         "{\n  \"n\": [\n    100.0,\n    1.5,\n    1.0,\n    -0.0,\n    12.345,\n    0.5\n  ],\n" + unset + "\n}"},
        {"surrogate escapes, paired and not",
         R"({"s": ["\uDC00", "a\ud800b\udbff\udfffc", "\ud800\ud800", "\udc00\ud800", "\ud800\u0041", "\ud83d\ude00"]})",
         "{\n  \"s\": [\n    \"\\udc00\",\n    \"a\\ud800b\xf4\x8f\xbf\xbf"
         "c\",\n    \"\\ud800\\ud800\",\n"
         "    \"\\udc00\\ud800\",\n    \"\\ud800A\",\n    \"\xf0\x9f\x98\x80\"\n  ],\n" +
             unset + "\n}"},
        {"keys with unpaired surrogates, the last duplicate in the first place",
         R"({"\ud800": 1, "k": 2, "\uD800": 3, "sync": {"state": "declined"}})",
         "{\n  \"\\ud800\": 3,\n  \"k\": 2,\n" + declined + "\n}"},
        {"an escaped sync key is the sync member", R"({"a": 1, "\u0073ync": {"state": "declined"}, "z": 2})",
         "{\n  \"a\": 1,\n" + declined + ",\n  \"z\": 2\n}"},
        {"an unpaired surrogate in sync's own text gives the default record",
         R"({"a": "\udfff", "sync": {"state": "declined", "remote_url": "\ud800"}})",
         "{\n  \"a\": \"\\udfff\",\n" + unset + "\n}"},
    };
    // No clearing between cases: each has a content that replaces the file, and all of them are
    // JSON objects, so no copies build up. That is also why c.before is read without a check.
    for (const SaveCase& c : cases) {
        SCOPED_TRACE(c.what);
        write(*c.before);
        ASSERT_TRUE(save_sync_settings(load_sync_settings()));
        EXPECT_EQ(read(), c.expected);
        ASSERT_TRUE(save_sync_settings(load_sync_settings()));
        EXPECT_EQ(read(), c.expected) << "a second save reproduces the file";
    }
}

TEST_F(SyncSettingsFile, KeptMembersMayNestUpToTheLimit) {
    // With the object around them, these arrays nest to exactly MAX_JSON_NESTING levels, the
    // deepest that the reader still takes apart as values.
    const std::string deep = nested_arrays(MAX_JSON_NESTING - 1);
    write(R"({"deep": )" + deep + "}");
    ASSERT_TRUE(save_sync_settings(SyncSettings{}));
    const std::optional<JsonValue> saved = parse_json_text(read());
    ASSERT_TRUE(saved);
    // The pointer is null when the member is missing, so the test must stop before the next line
    // reads through it.
    ASSERT_NE(saved->find("deep"), nullptr);
    // Compared as parsed values and not as text, because the save spreads the arrays over indented
    // lines. If "deep" itself did not parse, the right side would be empty and the comparison
    // would fail.
    EXPECT_EQ(*saved->find("deep"), parse_json_text(deep));
    ASSERT_TRUE(save_sync_settings(SyncSettings{}));
    EXPECT_EQ(*parse_json_text(read()), *saved);
}

// The text without the JSON whitespace between its tokens (it holds no strings).
std::string without_whitespace(std::string text) {
    // The filter does not track strings, so a blank inside one would be removed too. The keys and
    // texts compared by the test below contain none.
    std::erase_if(text, [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; });
    return text;
}

// What nests past the limit is kept as it was written, from the level where the limit is
// reached, layout and duplicate keys included; the levels above it take the written form.
TEST_F(SyncSettingsFile, MembersNestedPastTheLimitAreKept) {
    const std::size_t levels = 3 * MAX_JSON_NESTING;
    // The odd spacing, the tab and the repeated key are there to be lost: a writer that parsed
    // this part and wrote it out again would change all three. Finding it verbatim in the saved
    // file shows that the text itself was carried over.
    const std::string innermost = "{\"a\" :\t1, \"a\": [ ]}";
    const std::string deep = std::string(levels, '[') + innermost + std::string(levels, ']');
    write(R"({"before": 1, "deep": )" + deep + R"(, "sync": {"state": "declined"}})");
    ASSERT_TRUE(save_sync_settings(load_sync_settings()));
    const std::string saved = read();
    EXPECT_NE(saved.find(innermost), std::string::npos) << "the deepest part keeps its text";
    // Checks the whole file at once, apart from layout: the same members in the same order, with
    // the same number of brackets on both sides of the innermost object.
    EXPECT_EQ(without_whitespace(saved),
              without_whitespace(R"({"before": 1, "deep": )" + deep + ", " + sync_member("declined") + "}"));
    // The levels the writer lays out are indented; the first kept one follows on its line.
    EXPECT_NE(saved.find("\n" + std::string(2 * MAX_JSON_NESTING, ' ') + "["), std::string::npos);
    // From the second array on, the nth one would stand on its own line behind 2n spaces: the
    // second behind 4, the third behind 6. The check above finds the one at n = MAX_JSON_NESTING,
    // which is already one level too deep because the object counts as well. The next would need
    // two more spaces, and must not be on a line of its own.
    EXPECT_EQ(saved.find("\n" + std::string(2 * MAX_JSON_NESTING + 2, ' ') + "["), std::string::npos);
    ASSERT_TRUE(save_sync_settings(load_sync_settings()));
    EXPECT_EQ(read(), saved) << "a second save reproduces the file";
}

TEST_F(SyncSettingsFile, RecordTextsAreEscapedMinimally) {
    SyncSettings settings = with_state(SyncState::RemindLater);
    // Mixes characters with a short escape, control characters without one, and characters that
    // need none: the slash, 0x7f and those beyond ASCII. The NUL is added as a character, and the
    // full stop after it shows that the text does not end there.
    settings.remote_url = std::string("q\"b\\s/ \b\f\n\r\t\x01\x1f\x7f \xc3\xa9 \xf0\x9f\x98\x80 ") + '\0' + ".";
    settings.remind_after_ts = "2026-02-01T00:00:00Z";
    settings.consecutive_failures = 7;
    ASSERT_TRUE(save_sync_settings(settings));
    EXPECT_EQ(read(), std::string(R"({
  "sync": {
    "state": "remind-later",
    "remote_url": "q\"b\\s/ \b\f\n\r\t\u0001\u001f)") +
                          "\x7f \xc3\xa9 \xf0\x9f\x98\x80" + R"( \u0000.",
    "last_prompted_ts": null,
    "remind_after_ts": "2026-02-01T00:00:00Z",
    "acked_ts": null,
    "consecutive_failures": 7,
    "recovered_aborts": 0,
    "last_failure_ts": null,
    "last_failure_reason": null,
    "next_retry_after_ts": null
  }
})");
    EXPECT_EQ(load_sync_settings(), settings);
}

TEST_F(SyncSettingsFile, EveryRecordReadsBackAsSaved) {
    // The default record is unset and the full one failing; the loop below adds the other three
    // states, so all five are read back.
    std::vector<SyncSettings> records = {SyncSettings{}, full_record()};
    for (const SyncState state : {SyncState::Enabled, SyncState::Declined, SyncState::RemindLater}) {
        SyncSettings settings = with_state(state);
        settings.last_prompted_ts = "2026-01-31T09:15:00Z";
        records.push_back(settings);
    }
    // The records go into the same file one after another. After the full record, the enabled one
    // must read back with its remote_url absent again, so a save that merged into the old sync
    // member would fail here.
    for (const SyncSettings& settings : records) {
        SCOPED_TRACE(describe(settings));
        ASSERT_TRUE(save_sync_settings(settings));
        EXPECT_EQ(load_sync_settings(), settings);
    }
    // The round trip alone would also pass if reader and writer shared a mistake in a name or in
    // the layout. The fixed bytes rule that out.
    ASSERT_TRUE(save_sync_settings(full_record()));
    EXPECT_EQ(read(), FULL_RECORD_FILE);
}

TEST_F(SyncSettingsFile, SavingOverADirectoryFailsAndLeavesItAlone) {
    fs::create_directory(settings_path());
    // The file inside reveals a save that cleared the directory away to make room, even if it put
    // an empty one back.
    test::write_file(settings_path() / "inside", "kept");
    EXPECT_FALSE(save_sync_settings(with_state(SyncState::Enabled)));
    EXPECT_TRUE(fs::is_directory(settings_path()));
    EXPECT_EQ(test::read_file(settings_path() / "inside"), "kept");
    EXPECT_EQ(home_entries(), std::vector<std::string>{"settings.json"}) << "no temporary file is left";
}

#ifndef _WIN32
// A save killed before its rename leaves its temporary file; the next save removes it, but
// not the temporary file of a save still in progress, which holds a lock on it.
TEST_F(SyncSettingsFile, NextSaveRemovesTemporaryFilesOfDeadSaversOnly) {
    // Both names have six characters after "tmp-", as a save's temporary file does. The third has
    // a longer ending, so it must stay although nothing holds a lock on it.
    const fs::path abandoned = home_.path() / ".settings.json.tmp-Ab3dE9";
    const fs::path in_progress = home_.path() / ".settings.json.tmp-Zz0000";
    const fs::path unrelated = home_.path() / ".settings.json.tmp-longer-name";
    for (const fs::path& path : {abandoned, in_progress, unrelated}) test::write_file(path, "{\"sync\": ");
    // Closes the descriptor on every way out, including a failed ASSERT, which returns from the
    // test. Closing it also gives up the lock taken below.
    struct HeldFile {
        int fd;
        ~HeldFile() {
            if (fd >= 0) ::close(fd);
        }
    } held{::open(in_progress.c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_GE(held.fd, 0);
    // A flock lock belongs to this opening of the file and not to the process, so the save meets
    // it when it opens the same file again, although both run in one process.
    ASSERT_EQ(::flock(held.fd, LOCK_EX), 0);

    ASSERT_TRUE(save_sync_settings(SyncSettings{}));
    EXPECT_EQ(read(), DEFAULT_FILE);
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(fs::exists(in_progress));
    EXPECT_TRUE(fs::exists(unrelated));
}
#endif

#ifndef _WIN32
// The stamp of a kept copy for a time, written apart from the library's own formatter.
std::string utc_stamp(std::time_t time) {
    // Time 0 gives "19700101T000000Z". These are 16 characters, well within the buffer, and
    // strftime returns their number, which becomes the length of the string.
    std::tm parts{};
    gmtime_r(&time, &parts);
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts));
}

std::time_t system_seconds() {
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

mode_t permissions_of(const fs::path& path) {
    // lstat describes the name itself, so a link in place of the file would show its own mode and
    // not that of its target.
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    // Keeps the nine permission bits with the set-user, set-group and sticky bits, and drops the
    // file type, so the result compares directly with a value such as 0600.
    return info.st_mode & 07777;
}

// Files that loading cannot use as an object: each loads as the default record, as before, and
// the save that replaces it first keeps its bytes, exactly, in a private copy named for the
// moment of the save.
TEST_F(SyncSettingsFile, ASaveKeepsAFileItCannotReadBesideTheNewOne) {
    const std::vector<std::pair<std::string, std::string>> unreadable = {
        {"a hand edit cut short", R"({"theme":"dark","editor":{"font":12},)"},
        {"an object with a trailing comma", R"({"theme":"dark","editor":{"font":12},})"},
        {"an object after a byte-order mark", "\xEF\xBB\xBF{\"theme\": \"dark\"}"},
        {"invalid UTF-8", "{\"theme\": \"d\xff rk\"}"},
        {"a surrogate encoded in UTF-8", "{\"theme\": \"\xed\xa0\x80\"}"},
        {"a comment", "// mine\n{\"theme\": \"dark\"}"},
        {"a top-level array", R"([{"theme": "dark"}])"},
        {"a top-level string", R"("dark")"},
        {"null", "null"},
        {"only whitespace", " \n\t"},
        {"NUL bytes", std::string("\0\0{}", 4)},
        {"a second value after the object", R"({"theme": "dark"} {"sync": null})"},
    };
    // Allows nothing after the stamp. The home is cleared for each case, so the plain name is free
    // and the copy must take it without a counter.
    const std::regex copy_name(R"(settings\.json\.unreadable-(\d{8}T\d{6}Z))");
    for (const auto& [what, content] : unreadable) {
        SCOPED_TRACE(what);
        clear_home();
        write(content);
        EXPECT_EQ(load_sync_settings(), SyncSettings{}) << "loading still answers the default record";
        EXPECT_EQ(home_entries(), std::vector<std::string>{"settings.json"}) << "loading keeps nothing";

        // The save stamps from the system clock; std::time can read a coarser clock that
        // still shows the previous second, so the bounds come from the same clock.
        const std::time_t before = system_seconds();
        const auto saved = save_sync_settings(with_state(SyncState::Enabled));
        const std::time_t after = system_seconds();
        ASSERT_TRUE(saved) << saved.error().message();
        // Nothing of the old content is carried over, not even a theme that a person could still
        // read in it. It survives only in the copy checked below.
        EXPECT_EQ(read(), "{\n" + sync_member("enabled") + "\n}");

        const std::vector<std::string> copies = kept_copies();
        ASSERT_EQ(copies.size(), 1u);
        std::smatch stamp;
        ASSERT_TRUE(std::regex_match(copies[0], stamp, copy_name)) << copies[0];
        bool stamped_during_the_save = false;
        // The save may cross into the next second, so any second from before to after is accepted:
        // with bounds of 10:00:00 and 10:00:01, either stamp passes.
        for (std::time_t second = before; second <= after; ++second)
            stamped_during_the_save = stamped_during_the_save || stamp[1] == utc_stamp(second);
        EXPECT_TRUE(stamped_during_the_save) << copies[0];
        EXPECT_EQ(test::read_file(home_.path() / copies[0]), content) << "the copy holds the old bytes exactly";
        EXPECT_EQ(permissions_of(home_.path() / copies[0]), 0600u) << "the copy is private to the user";
        EXPECT_EQ(home_entries().size(), 2u);

        // The new file is an object, so the next save keeps nothing more.
        ASSERT_TRUE(save_sync_settings(with_state(SyncState::Declined)));
        // The same list of names as before means that no copy was added and that the first one was
        // not removed.
        EXPECT_EQ(kept_copies(), copies);
    }
}

// Earlier copies of the same second, and a link planted at a copy's name, are never written
// over or followed: the copy takes the next free counter.
TEST_F(SyncSettingsFile, AKeptCopyTakesTheNextFreeName) {
    // The planted links point to names in here that do not exist. Writing through one of them
    // would create its target, so the directory must still be empty at the end.
    const test::TempDir outside;
    const std::time_t now = system_seconds();
    std::vector<fs::path> planted;
    // Every second the save may fall in, with a generous margin for a slow machine.
    for (std::time_t second = now - 1; second <= now + 30; ++second) {
        const fs::path stem = home_.path() / ("settings.json.unreadable-" + utc_stamp(second));
        test::write_file(stem, "an earlier copy");
        // The plain name is taken by a file and "-1" by the link, so the first free name of that
        // second ends in "-2". The += appends to the name itself, where /= would start a new path
        // component.
        fs::path link = stem;
        link += "-1";
        fs::create_symlink(outside.path() / ("made-through-" + utc_stamp(second)), link);
        planted.push_back(stem);
        planted.push_back(link);
    }
    write("not JSON at all");
    ASSERT_TRUE(save_sync_settings(SyncSettings{}));

    const std::regex third_copy(R"(settings\.json\.unreadable-\d{8}T\d{6}Z-2)");
    const std::vector<std::string> copies = kept_copies();
    std::vector<std::string> made;
    // Picks out the new copy by its counter, because the planted names match the prefix as well
    // and appear in the same list.
    for (const std::string& name : copies) {
        if (std::regex_match(name, third_copy)) made.push_back(name);
    }
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(test::read_file(home_.path() / made[0]), "not JSON at all");
    // The links count here too, since the list is made of names in the directory. One more than
    // was planted means a single copy was made and none of the planted names vanished.
    EXPECT_EQ(copies.size(), planted.size() + 1);
    for (const fs::path& path : planted) {
        // A planted link has no target to read. Whether one was followed is checked through the
        // outside directory instead.
        if (fs::is_symlink(path)) continue;
        EXPECT_EQ(test::read_file(path), "an earlier copy") << path;
    }
    EXPECT_TRUE(fs::is_empty(outside.path())) << "no link at a copy's name was followed";
}

// Root saving a user's file leaves it the user's, with its group and mode: otherwise its
// owner could no longer read it, would load the default record, and the next save of theirs
// would drop every other member. A copy of a file the save could not read is theirs as well.
TEST_F(SyncSettingsFile, ASaveKeepsTheOwnerGroupAndModeOfTheFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another group";
    // Another user's settings.json is refused before it is read (see the ownership tests), so
    // the owner kept here is root's own; the group and the mode show that nothing is reset.
    constexpr gid_t NOGROUP = 65534;
    // The first content is an object, so its save makes no copy and the loop over copies has
    // nothing to do. The second is cut short, so its save also leaves a copy, whose owner, group
    // and mode are checked.
    for (const std::string& before : {std::string(R"({"theme": "dark"})"), std::string(R"({"theme": "dark",)")}) {
        SCOPED_TRACE(before);
        clear_home();
        write(before);
        ASSERT_EQ(::chown(settings_path().c_str(), 0, NOGROUP), 0);
        // Set explicitly, because the mode of a newly written file depends on the umask of the
        // process.
        ASSERT_EQ(::chmod(settings_path().c_str(), 0640), 0);

        ASSERT_TRUE(save_sync_settings(with_state(SyncState::Enabled)));
        struct stat info {};
        ASSERT_EQ(::stat(settings_path().c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(info.st_gid, NOGROUP);
        EXPECT_EQ(info.st_mode & 07777, 0640u);
        for (const std::string& copy : kept_copies()) {
            ASSERT_EQ(::stat((home_.path() / copy).c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, 0u) << copy;
            EXPECT_EQ(info.st_gid, NOGROUP) << copy;
            // The copy takes over the owner and group but not the mode: the file stays 0640, while
            // the copy is closed to the group.
            EXPECT_EQ(info.st_mode & 07777, 0600u) << copy;
        }
    }
}
#endif

TEST_F(SyncSettingsFile, TextsThatAreNotUtf8AreRefusedAndTheFileIsKept) {
    write(R"({"a": 1})");
    SyncSettings settings;
    // The byte c3 opens a two-byte character whose second byte is missing, as happens when a text
    // is cut by its number of bytes.
    settings.last_failure_reason = "cut \xc3";
    const auto saved = save_sync_settings(settings);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), std::make_error_code(std::errc::illegal_byte_sequence));
    EXPECT_EQ(read(), R"({"a": 1})");
    // Neither a temporary file nor a copy is left behind by the refused save.
    EXPECT_EQ(home_entries(), std::vector<std::string>{"settings.json"});
}

TEST_F(SyncSettingsFile, StateTextsAreMatchedExactly) {
    for (const SyncState state :
         {SyncState::Unset, SyncState::Enabled, SyncState::Declined, SyncState::RemindLater, SyncState::Failing}) {
        // Goes from state to text and back, so two states that shared a text, or a state unknown
        // to the parser, would fail.
        EXPECT_EQ(parse_sync_state(sync_state_text(state)), state);
    }
    EXPECT_EQ(sync_state_text(SyncState::RemindLater), "remind-later");
    EXPECT_FALSE(parse_sync_state("Remind-later"));
    EXPECT_FALSE(parse_sync_state("remind_later"));
    EXPECT_FALSE(parse_sync_state(""));
}

// The reader's own promises, which the file rules above rest on.
TEST(SyncSettingsJson, ReaderKeepsDocumentOrderAndTheLastDuplicateInTheFirstPlace) {
    const std::optional<JsonValue> value = parse_json_text(R"({"z": 1, "a": 2, "m": 3, "a": 4, "z": {"x": 5}})");
    ASSERT_TRUE(value);
    // "z" stays in front although its last value comes at the very end of the text: a repeated key
    // replaces the value and does not move the member.
    EXPECT_EQ(value->keys(), (std::vector<std::string>{"z", "a", "m"}));
    ASSERT_NE(value->find("a"), nullptr);
    EXPECT_EQ(*value->find("a"), JsonValue::number("4"));
    EXPECT_EQ(*value->find("z"), parse_json_text(R"({"x": 5})"));
}

TEST(SyncSettingsJson, ReaderFindsDuplicatesInLargeObjects) {
    std::string text = "{";
    // Writes "k0": 0 to "k99": 99, each followed by a comma, so the closing piece can add its two
    // repeated keys directly.
    for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    text += R"("k7": "last", "k99": "end"})";
    const std::optional<JsonValue> value = parse_json_text(text);
    ASSERT_TRUE(value);
    // 102 members are written but two repeat a key, so 100 remain. Each number in a name is also
    // its position, which lets the checks below use 7 and 99 as indexes.
    EXPECT_EQ(value->size(), 100u);
    EXPECT_EQ(value->keys()[7], "k7");
    EXPECT_EQ(value->values()[7], JsonValue::string("last"));
    EXPECT_EQ(value->values()[99], JsonValue::string("end"));
}

}  // namespace
}  // namespace qor
