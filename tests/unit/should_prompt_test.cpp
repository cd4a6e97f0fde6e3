// The sync offer rule, as one table: every state with and without gh, and the byte order of
// the reminder time against now.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <qor/sync_prompt.h>

namespace qor {
namespace {

constexpr std::string_view NOW = "2026-01-31T09:15:00Z";
constexpr std::string_view EARLIER = "2026-01-30T09:15:00Z";
constexpr std::string_view LATER = "2026-01-31T09:15:01Z";

SyncSettings settings_in(SyncState state, std::optional<std::string> remind_after_ts = std::nullopt) {
    SyncSettings settings;
    settings.state = state;
    settings.remind_after_ts = std::move(remind_after_ts);
    return settings;
}

// Every member the rule must ignore filled in, each with a value that would tempt a wrong rule
// (a retry time already passed, an offer made just now).
SyncSettings with_every_other_member(SyncSettings settings) {
    settings.remote_url = "git@github.com:someone/qor-agent-storage.git";
    settings.last_prompted_ts = std::string(NOW);
    settings.acked_ts = std::string(NOW);
    settings.consecutive_failures = 3;
    settings.recovered_aborts = 2;
    settings.last_failure_ts = std::string(EARLIER);
    settings.last_failure_reason = "push rejected";
    settings.next_retry_after_ts = std::string(EARLIER);
    return settings;
}

struct OfferCase {
    const char* name;
    SyncSettings settings;
    std::string_view now;
    bool gh_present;
    bool due;
};

TEST(SyncOfferRule, AnswersEveryCaseOfTheTable) {
    const std::string earlier(EARLIER);
    const std::string later(LATER);
    const std::vector<OfferCase> cases = {
        // Without gh nothing is due, whatever the state and the reminder.
        {"no gh, unset", settings_in(SyncState::Unset), NOW, false, false},
        {"no gh, unset with a passed reminder", settings_in(SyncState::Unset, earlier), NOW, false, false},
        {"no gh, enabled", settings_in(SyncState::Enabled), NOW, false, false},
        {"no gh, declined", settings_in(SyncState::Declined), NOW, false, false},
        {"no gh, remind-later without reminder", settings_in(SyncState::RemindLater), NOW, false, false},
        {"no gh, remind-later with a passed reminder", settings_in(SyncState::RemindLater, earlier), NOW, false, false},
        {"no gh, failing", settings_in(SyncState::Failing), NOW, false, false},
        {"no gh, failing with a passed reminder", settings_in(SyncState::Failing, earlier), NOW, false, false},

        // With gh, by state.
        {"unset", settings_in(SyncState::Unset), NOW, true, true},
        {"enabled", settings_in(SyncState::Enabled), NOW, true, false},
        {"declined", settings_in(SyncState::Declined), NOW, true, false},
        {"failing", settings_in(SyncState::Failing), NOW, true, false},
        {"remind-later without reminder", settings_in(SyncState::RemindLater), NOW, true, true},

        // The reminder only counts in remind-later.
        {"enabled with a passed reminder", settings_in(SyncState::Enabled, earlier), NOW, true, false},
        {"declined with a passed reminder", settings_in(SyncState::Declined, earlier), NOW, true, false},
        {"unset with a future reminder", settings_in(SyncState::Unset, later), NOW, true, true},

        // remind-later: due exactly when now is not below the reminder in byte order.
        {"reminder equal to now", settings_in(SyncState::RemindLater, std::string(NOW)), NOW, true, true},
        {"reminder one second after now", settings_in(SyncState::RemindLater, later), NOW, true, false},
        {"reminder a day before now", settings_in(SyncState::RemindLater, earlier), NOW, true, true},
        {"reminder with a space for the T, a later hour", settings_in(SyncState::RemindLater, "2026-01-31 10:00:00"),
         NOW, true, true},
        {"reminder present but empty", settings_in(SyncState::RemindLater, ""), NOW, true, true},
        {"reminder a proper prefix of now", settings_in(SyncState::RemindLater, "2026-01-31T09:15:00"), NOW, true,
         true},
        {"now a proper prefix of the reminder", settings_in(SyncState::RemindLater, std::string(NOW) + "0"), NOW, true,
         false},
        // A byte above 0x7F sorts after every ASCII byte; as a signed char it would sort first.
        {"reminder with a high byte first", settings_in(SyncState::RemindLater, "\xC3\xA9t\xC3\xA9"), NOW, true, false},
        {"now with a high byte first", settings_in(SyncState::RemindLater, later), "\xC3\xA9t\xC3\xA9", true, true},

        // No other member takes part.
        {"failing with a passed retry time", with_every_other_member(settings_in(SyncState::Failing)), NOW, true,
         false},
        {"unset offered just now", with_every_other_member(settings_in(SyncState::Unset)), NOW, true, true},
        {"remind-later with a future reminder and everything else filled",
         with_every_other_member(settings_in(SyncState::RemindLater, later)), NOW, true, false},
        {"remind-later with a passed reminder and everything else filled",
         with_every_other_member(settings_in(SyncState::RemindLater, earlier)), NOW, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(should_prompt(c.settings, c.now, c.gh_present), c.due);
    }
}

}  // namespace
}  // namespace qor
