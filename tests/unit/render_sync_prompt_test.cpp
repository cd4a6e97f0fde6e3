// render_sync_prompt end to end on a temporary home, with a fake gh on PATH so the answer does
// not depend on the machine: when the offer is made, what lands in the spool, and what the
// settings file holds afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <qor/fatal_error.h>
#include <qor/owlery.h>
#include <qor/sync_prompt.h>

#include "support/test_support.h"
#include "unit/sqlite_probe.h"

namespace qor {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view OWL_ID = "render-owl";
constexpr const char* PROMPT_BODIES_SQL = "SELECT body FROM messages WHERE from_id = 'vantil-sync-prompt' ORDER BY id";

// The bodies of the prompt rows in the flat perch of owl_id, oldest first; none when the
// agent has no spool (the file is never created here).
std::vector<std::string> prompt_bodies(const fs::path& home, std::string_view owl_id = OWL_ID) {
    const fs::path spool = home / "owlery" / std::string(owl_id) / "spool.db";
    if (!fs::exists(spool)) return {};
    test::SqliteProbe probe(spool, SQLITE_OPEN_READWRITE);
    std::vector<std::string> bodies;
    for (const auto& row : probe.rows(PROMPT_BODIES_SQL)) bodies.push_back(row.at(0).value_or("<NULL>"));
    return bodies;
}

// A home with a fake gh on PATH that answers at once with the given exit code, or no gh.
class RenderSyncPrompt : public ::testing::Test {
protected:
    void install_gh(int exit_code) const { install_gh_script("exit " + std::to_string(exit_code)); }
    void install_gh_script(const std::string& body) const { path_.add_script("gh", body); }
    const fs::path& home() const { return home_.path(); }
    fs::path settings_file() const { return home() / "settings.json"; }

private:
    test::TempHome home_;
    test::FakePath path_;
};

// A time text of the form the clock writes, taken between before and after.
void expect_time_between(const std::optional<std::string>& stamp, const std::string& before, const std::string& after) {
    ASSERT_TRUE(stamp.has_value()) << "last_prompted_ts must be set";
    EXPECT_EQ(stamp->size(), 20u) << *stamp;
    EXPECT_EQ(stamp->back(), 'Z') << *stamp;
    EXPECT_LE(before, *stamp);
    EXPECT_LE(*stamp, after);
}

SyncSettings with_state(SyncState state) {
    SyncSettings settings;
    settings.state = state;
    return settings;
}

// Every member filled, so that a test can see that only last_prompted_ts changes.
SyncSettings carrying_everything(SyncState state) {
    SyncSettings settings = with_state(state);
    settings.remote_url = "git@github.com:someone/vantil-context.git";
    settings.last_prompted_ts = "2000-01-01T00:00:00Z";
    settings.acked_ts = "2000-01-02T00:00:00Z";
    settings.consecutive_failures = 3;
    settings.recovered_aborts = 4294967295u;
    settings.last_failure_ts = "2000-01-03T00:00:00Z";
    settings.last_failure_reason = "";
    settings.next_retry_after_ts = "2000-01-04T00:00:00Z";
    return settings;
}

// ---------------------------------------------------------------------------------------
// The offer is not due: nothing is delivered and not a byte of the settings changes.

struct NotDueCase {
    const char* name;
    std::optional<SyncSettings> stored;  // nothing: no settings file at all
    std::optional<int> gh_exit;          // nothing: no gh on PATH
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const NotDueCase& c, std::ostream* out) { *out << c.name; }

class RenderSyncPromptNotDue : public RenderSyncPrompt, public ::testing::WithParamInterface<NotDueCase> {};

TEST_P(RenderSyncPromptNotDue, DeliversNothingAndLeavesTheSettingsFileAsItWas) {
    const NotDueCase& c = GetParam();
    if (c.gh_exit) install_gh(*c.gh_exit);
    if (c.stored) {
        ASSERT_TRUE(save_sync_settings(*c.stored));
    }
    const std::optional<std::string> before = fs::exists(settings_file())
                                                  ? std::optional(test::read_file(settings_file()))
                                                  : std::nullopt;

    EXPECT_EQ(render_sync_prompt(OWL_ID), SyncPromptOutcome::NotDelivered);

    EXPECT_TRUE(prompt_bodies(home()).empty());
    EXPECT_FALSE(fs::exists(home() / "owlery" / std::string(OWL_ID) / "spool.db"));
    if (before) {
        EXPECT_EQ(test::read_file(settings_file()), *before);
    } else {
        EXPECT_FALSE(fs::exists(settings_file())) << "a missing settings file must stay missing";
    }
}

SyncSettings remind_later_in(std::string reminder) {
    SyncSettings settings = carrying_everything(SyncState::RemindLater);
    settings.remind_after_ts = std::move(reminder);
    return settings;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenderSyncPromptNotDue,
    ::testing::Values(NotDueCase{"no_file_gh_absent", std::nullopt, std::nullopt},
                      NotDueCase{"no_file_gh_failing", std::nullopt, 1},
                      NotDueCase{"unset_gh_absent", with_state(SyncState::Unset), std::nullopt},
                      NotDueCase{"enabled_gh_present", carrying_everything(SyncState::Enabled), 0},
                      NotDueCase{"declined_gh_present", carrying_everything(SyncState::Declined), 0},
                      NotDueCase{"failing_gh_present", carrying_everything(SyncState::Failing), 0},
                      NotDueCase{"remind_later_in_the_future", remind_later_in("9999-12-31T23:59:59Z"), 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------
// The offer is due: one envelope from the prompt sender, and only last_prompted_ts changes.

struct DueCase {
    const char* name;
    std::optional<SyncSettings> stored;  // nothing: no settings file at all
};

void PrintTo(const DueCase& c, std::ostream* out) { *out << c.name; }

class RenderSyncPromptDue : public RenderSyncPrompt, public ::testing::WithParamInterface<DueCase> {};

TEST_P(RenderSyncPromptDue, DeliversTheEnvelopeOnceAndRecordsOnlyTheTime) {
    const DueCase& c = GetParam();
    install_gh(0);
    if (c.stored) {
        ASSERT_TRUE(save_sync_settings(*c.stored));
    }

    const std::string before = now_rfc3339();
    EXPECT_EQ(render_sync_prompt(OWL_ID), SyncPromptOutcome::Delivered);
    const std::string after = now_rfc3339();

    EXPECT_EQ(prompt_bodies(home()), std::vector<std::string>{render_prompt_envelope()});
    EXPECT_TRUE(fs::exists(home() / "owlery" / std::string(OWL_ID) / ".has-messages"));

    ASSERT_TRUE(fs::is_regular_file(settings_file()));
    const SyncSettings saved = load_sync_settings();
    expect_time_between(saved.last_prompted_ts, before, after);
    SyncSettings expected = c.stored.value_or(SyncSettings{});
    expected.last_prompted_ts = saved.last_prompted_ts;
    EXPECT_EQ(saved, expected) << "members other than last_prompted_ts must stay as loaded";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenderSyncPromptDue,
    ::testing::Values(DueCase{"no_settings_file", std::nullopt},
                      DueCase{"unset_with_an_earlier_offer", carrying_everything(SyncState::Unset)},
                      DueCase{"remind_later_without_reminder", carrying_everything(SyncState::RemindLater)},
                      DueCase{"remind_later_after_its_reminder", remind_later_in("2001-01-01T00:00:00Z")}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(RenderSyncPrompt, NoSettingsFileSavesTheDefaultRecordWithTheOfferTime) {
    install_gh(0);
    EXPECT_EQ(render_sync_prompt(OWL_ID), SyncPromptOutcome::Delivered);

    // The file's own text, not only what loading makes of it: "sync" with state "unset".
    const std::string text = test::read_file(settings_file());
    EXPECT_NE(text.find("\"state\": \"unset\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"last_prompted_ts\": \"20"), std::string::npos) << text;
    EXPECT_NE(text.find("\"remind_after_ts\": null"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------------------
// Repeats, the probe, a settings file that cannot be written, fatal errors

TEST_F(RenderSyncPrompt, TwoCallsDeliverTwiceAndKeepTheSecondTime) {
    install_gh(0);
    ASSERT_EQ(render_sync_prompt(OWL_ID), SyncPromptOutcome::Delivered);
    const std::string between = now_rfc3339();
    ASSERT_EQ(render_sync_prompt(OWL_ID), SyncPromptOutcome::Delivered);
    const std::string after = now_rfc3339();

    EXPECT_EQ(prompt_bodies(home()).size(), 2u);
    const SyncSettings saved = load_sync_settings();
    EXPECT_EQ(saved.state, SyncState::Unset);
    expect_time_between(saved.last_prompted_ts, between, after);
}

TEST_F(RenderSyncPrompt, ProbesGhOncePerCallEvenWhenTheStateSaysNo) {
    const fs::path log = home() / "gh-starts.log";
    install_gh_script("echo \"$*\" >> '" + log.string() + "'\nexit 0");
    ASSERT_TRUE(save_sync_settings(with_state(SyncState::Enabled)));

    EXPECT_EQ(render_sync_prompt(OWL_ID), SyncPromptOutcome::NotDelivered);
    EXPECT_EQ(test::read_file(log), "--version\n");
}

TEST_F(RenderSyncPrompt, SettingsPathThatIsADirectoryStillDelivers) {
    install_gh(0);
    ASSERT_TRUE(fs::create_directory(settings_file()));

    EXPECT_EQ(render_sync_prompt(OWL_ID), SyncPromptOutcome::Delivered);

    EXPECT_EQ(prompt_bodies(home()), std::vector<std::string>{render_prompt_envelope()});
    EXPECT_TRUE(fs::is_directory(settings_file()));
    EXPECT_TRUE(fs::is_empty(settings_file())) << "the failed save must leave the directory as it was";
}

TEST_F(RenderSyncPrompt, FatalErrorInDeliveryEscapesAndRecordsNothing) {
    install_gh(0);
    // A home that is a regular file: loading gives the default record (offer due), and
    // delivery cannot create the owlery directory under it.
    const fs::path file_home = home() / "not-a-directory";
    test::write_file(file_home, "x");
    test::ScopedEnv qor_home("QOR_HOME", file_home.string());

    EXPECT_THROW(static_cast<void>(render_sync_prompt(OWL_ID)), FatalError);
    EXPECT_EQ(test::read_file(file_home), "x");
}

}  // namespace
}  // namespace qor
