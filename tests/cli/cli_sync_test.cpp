// qor sync status, sync set and prompt against real settings files.
#include <gtest/gtest.h>

#include <string>

#include <qor/sync_prompt.h>

#include "base/describe_error.h"
#include "cli/cli_fixture.h"
#include "common/owlery_settings_json.h"
#include "json/json_text.h"

namespace qor::test {
namespace {

using Json = nlohmann::ordered_json;

class CliSync : public CliTest {
protected:
    // Only builds the path and creates nothing, so each test decides for itself whether the home
    // and the file exist.
    std::filesystem::path settings() const { return home() / "settings.json"; }
};

TEST_F(CliSync, StatusShowsTheRecordAsStoredOrTheDefault) {
    // Has to run before the home is made below; once the directory exists, this failure can no
    // longer be reached.
    const QorRun no_home = qor({"sync", "status", "--json"});
    EXPECT_EQ(no_home.status, 1);
    EXPECT_EQ(no_home.out, "");
    EXPECT_EQ(no_home.err, "qor: no home at " + home().string() + " (chosen by QOR_HOME)\n");
    EXPECT_FALSE(std::filesystem::exists(home())) << "status creates no home";

    // The record in the settings file's own layout, one level down, beside how the file stood.
    std::filesystem::create_directories(home());
    // A home without a settings file is a normal state: the run succeeds, reports "missing" and
    // shows the default record.
    const QorRun missing = qor({"sync", "status", "--json"});
    ASSERT_EQ(missing.status, 0) << missing.err;
    JsonValue expected = JsonValue::object();
    expected.set("file", JsonValue::string("missing"));
    expected.set("path", JsonValue::string(settings().string()));
    expected.set("sync", sync_settings_to_json(SyncSettings{}).value());
    // Compares the whole output as text, so a change in member order, spacing or the final newline
    // fails here even if the JSON means the same.
    EXPECT_EQ(missing.out, render_json_text(expected).value() + "\n");
    EXPECT_FALSE(std::filesystem::exists(settings())) << "status creates no settings file";

    // Stores three members plus one called "unknown". The size check below expects ten, so status
    // has to print the full record and not just echo what the file holds.
    write_file(settings(), R"({"other": 1, "sync": {"state": "remind-later", "remind_after_ts": "2026-02-01T00:00:00Z",
                               "consecutive_failures": 3, "unknown": [1]}})");
    const QorRun stored = qor({"sync", "status", "--json"});
    const Json status = json_of(stored);
    EXPECT_EQ(status["file"], "ok");
    const Json& record = status["sync"];
    EXPECT_EQ(record["state"], "remind-later");
    EXPECT_EQ(record["remind_after_ts"], "2026-02-01T00:00:00Z");
    EXPECT_EQ(record["consecutive_failures"], 3);
    EXPECT_EQ(record.size(), 10u) << "the record's ten members, as the library writes them";

    const QorRun human = qor({"sync", "status"});
    // The leading newline ties each match to the start of a line and the spaces are part of it, so
    // the column layout is checked too. A member without a value shows as "-".
    EXPECT_NE(human.out.find("\nread                  stored\n"), std::string::npos) << human.out;
    EXPECT_NE(human.out.find("\nstate                 remind-later\n"), std::string::npos) << human.out;
    EXPECT_NE(human.out.find("\nremote_url            -\n"), std::string::npos) << human.out;
}

TEST_F(CliSync, StatusNamesHowTheFileStoodAndFailsOnOneItCannotRead) {
    struct Case {
        const char* what;
        std::string content;  // of settings.json
        std::string file;     // the "file" member
    };
    // Only the first case yields a record. The byte 0xff can never occur in UTF-8, so the last
    // case fails on its encoding although its braces and quotes are well formed.
    const Case cases[] = {
        {"a stored record", R"({"sync": {"state": "declined"}})", "ok"},
        {"no sync member", R"({"other": true})", "no sync member"},
        {"sync breaks the record's rules", R"({"sync": {"state": "Enabled"}})", "sync not a record"},
        {"sync is a string", R"({"sync": "enabled"})", "sync not a record"},
        {"an array", "[1]", "not an object"},
        {"not JSON", "{\"sync\":", "not an object"},
        {"not UTF-8", "{\"a\": \"\xff\"}", "not an object"},
    };
    std::filesystem::create_directories(home());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(settings(), c.content);
        const QorRun run = qor({"sync", "status", "--json"});
        EXPECT_EQ(run.status, 0) << run.err;
        const Json status = json_of(run);
        EXPECT_EQ(status["file"], c.file);
        // The one good case stores "declined", which differs from the default "unset", so a run
        // that wrongly fell back to the default would show. The string "enabled" in the fourth
        // case must not be taken for a state.
        EXPECT_EQ(status["sync"]["state"], c.file == "ok" ? "declined" : "unset");
    }

    // What cannot be read shows the record the library would read, and fails: the default
    // record is no all-clear when the file holds something else. A loop of links stands for
    // every way of being unreadable (permissions are tried as another user elsewhere).
    std::filesystem::remove(settings());
    // The relative target is resolved in the link's own directory, so settings.json points at
    // itself. The file from the loop above has to be removed first, as a link cannot be created
    // over an existing name.
    std::filesystem::create_symlink("settings.json", settings());
    const QorRun loop = qor({"sync", "status", "--json"});
    EXPECT_EQ(loop.status, 1);
    // Standard output still carries the JSON when the exit status is 1; the reason goes to
    // standard error.
    EXPECT_EQ(json_of(loop)["file"], "unreadable");
    EXPECT_EQ(loop.err, "qor: cannot read " + settings().string() + ": " +
                            describe_error(std::make_error_code(std::errc::too_many_symbolic_link_levels)) + "\n");
    const QorRun human = qor({"sync", "status"});
    EXPECT_EQ(human.status, 1);
    EXPECT_NE(human.out.find("\nread                  cannot be read ("), std::string::npos) << human.out;
    const QorRun set = qor({"sync", "set", "enabled"});
    EXPECT_EQ(set.status, 1);
    EXPECT_NE(set.err.find("; not replacing it\n"), std::string::npos) << set.err;
    // Looks at the link itself without following it, so it fails if set had put a regular file in
    // its place.
    EXPECT_TRUE(std::filesystem::is_symlink(settings()));
}

TEST_F(CliSync, SetKeepsEveryOtherMemberOfTheFileAndOfTheRecord) {
    std::filesystem::create_directories(home());
    // "sync" stands between two other members, so a rewrite that dropped it and appended it again
    // would give a, z, sync and fail the order check below.
    write_file(settings(), R"({"a": 1, "sync": {"state": "declined", "remote_url": "git@example:me/x"}, "z": [true]})");

    const QorRun run = qor({"sync", "set", "remind-later", "--remind-after", "2026-02-01T00:00:00Z"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");

    // The ordered JSON type keeps members as they stand in the file, which makes the list of keys
    // gathered here evidence of their order.
    const Json file = Json::parse(read_file(settings()));
    std::vector<std::string> members;
    for (const auto& [key, value] : file.items()) members.push_back(key);
    EXPECT_EQ(members, (std::vector<std::string>{"a", "sync", "z"}));
    EXPECT_EQ(file["a"], 1);
    EXPECT_EQ(file["z"], Json::array({true}));
    EXPECT_EQ(file["sync"]["state"], "remind-later");
    EXPECT_EQ(file["sync"]["remind_after_ts"], "2026-02-01T00:00:00Z");
    // The command line never mentions remote_url, so its survival shows that set changes the
    // stored record and does not start from a default one.
    EXPECT_EQ(file["sync"]["remote_url"], "git@example:me/x");
    EXPECT_EQ(json_of(qor({"sync", "status", "--json"}))["sync"], file["sync"]);

    // Without --remind-after the stored time stays.
    ASSERT_EQ(qor({"sync", "set", "enabled"}).status, 0);
    const Json after = Json::parse(read_file(settings()));
    EXPECT_EQ(after["sync"]["state"], "enabled");
    EXPECT_EQ(after["sync"]["remind_after_ts"], "2026-02-01T00:00:00Z");
}

TEST_F(CliSync, SetCreatesTheHomeAndFileWhenMissing) {
    // Nothing has created the home at this point; set makes both the directory and the file, where
    // status refuses to run.
    const QorRun run = qor({"sync", "set", "declined"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "sync state declined saved in " + settings().string() + "\n");
    SyncSettings expected;
    expected.state = SyncState::Declined;
    JsonValue file = JsonValue::object();
    file.set("sync", sync_settings_to_json(expected).value());
    // The file holds exactly the rendered text, while status adds a newline to it on standard
    // output.
    EXPECT_EQ(read_file(settings()), render_json_text(file).value());
}

TEST_F(CliSync, SetRefusesAFileItCouldNotKeepAndLeavesItAsItWas) {
    struct Case {
        const char* what;
        std::string content;
        std::string err;
    };
    const std::string file = (home() / "settings.json").string();
    // The first three contents cannot be read as a JSON object and share one message. The last is
    // a valid object whose "sync" breaks the record's rules, so the message names the member
    // instead.
    const Case cases[] = {
        {"not JSON", "{\"a\": 1,", "qor: " + file + " is not a readable JSON object; not replacing it\n"},
        {"not an object", "[1, 2]", "qor: " + file + " is not a readable JSON object; not replacing it\n"},
        {"not UTF-8", "{\"a\": \"\xff\"}", "qor: " + file + " is not a readable JSON object; not replacing it\n"},
        {"sync is no record", "{\"sync\": {\"state\": \"Enabled\"}, \"b\": 2}",
         "qor: the \"sync\" member of " + file + " is not a sync record; not replacing it\n"},
    };
    std::filesystem::create_directories(home());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(settings(), c.content);
        const QorRun run = qor({"sync", "set", "enabled"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.err);
        // Compares raw text, since most of these contents could not be parsed for a comparison.
        EXPECT_EQ(read_file(settings()), c.content);
    }
}

TEST_F(CliSync, PromptWritesTheEnvelopeByteForByte) {
    const QorRun run = qor({"prompt"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, render_prompt_envelope());
    // The comparison above takes both sides from the library's text, so it cannot notice that text
    // changing. The fixed size catches a change of length, and must be updated along with a
    // deliberate edit.
    EXPECT_EQ(run.out.size(), 1341u);
    // Unlike status, prompt succeeds without a home, and it must not create one.
    EXPECT_FALSE(std::filesystem::exists(home()));
}

}  // namespace
}  // namespace qor::test
