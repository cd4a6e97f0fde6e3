// When to tell an agent that mail has come: the rule that qor mcp's wake and qor hook share,
// as a pure function of what was announced before, what waits now and the time, so that the
// two of them, run one after the other on one record, never announce the same mail twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qor::cli {

// The settings of the wake, from the command line.
struct WakePolicy {
    // After an announcement, none for this long; what came meanwhile goes into one trailing
    // announcement when it ends.
    std::chrono::milliseconds cooldown{10000};
    // At most this many announcements in a row name one sender; its further mail waits
    // unannounced until the agent reads or acks that sender's mail.
    std::uint32_t sender_cap = 3;
};

// A message that waits for the agent: its spool id (an inbox's local negative number for a
// message that has none) and its sender.
struct WaitingMail {
    std::int64_t id = 0;
    std::string from_id;
};

// What the record of one agent holds between announcements.
struct WakeState {
    std::map<std::int64_t, std::string> announced;  // id -> sender, still waiting
    std::set<std::int64_t> handed;                  // read by the agent, not yet acked
    std::map<std::string, std::uint32_t> consecutive;  // sender -> announcements in a row
    std::int64_t last_at_ms = 0;                    // the last announcement (system clock), 0: none
};

// One announcement: how many new messages from whom, in order of sender.
struct Announcement {
    std::map<std::string, std::uint64_t> from;  // sender -> new messages
    std::uint64_t total() const;
};

// What decide() found.
struct WakeDecision {
    std::optional<Announcement> announce;  // announce this now (the state already says so)
    // Mail is new but the cooldown runs until then (system clock, ms): decide again at that time.
    std::optional<std::int64_t> hold_until_ms;
};

// Brings state up to date with waiting (every message that still waits, read or not) and
// decides: forgets announced and read ids that wait no more, starts a sender's count again when
// none of its announced mail waits, and announces the waiting mail that was neither announced
// nor read, leaving out senders at their cap, unless the cooldown holds it.
WakeDecision decide(WakeState& state, const std::vector<WaitingMail>& waiting, std::int64_t now_ms,
                    const WakePolicy& policy);

// The agent read these messages: they are no news any more, and their senders' counts start
// again.
void note_read(WakeState& state, const std::vector<WaitingMail>& read);

// A short pointer for the agent: who, how many, what to call. Never a body.
std::string announcement_text(const Announcement& announcement, const std::string& owl_id,
                              const std::string& how_to_read);

}  // namespace qor::cli
