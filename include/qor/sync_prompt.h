// The sync offer: whether to offer cross-machine Vantil context sync to the user of an agent,
// the prompt envelope that asks the agent to make the offer, and its delivery.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include <qor/owlery.h>

namespace qor {

enum class SyncPromptOutcome { Delivered, NotDelivered };

// "Delivered" or "NotDelivered".
std::string_view to_string(SyncPromptOutcome outcome) noexcept;
std::ostream& operator<<(std::ostream& out, SyncPromptOutcome outcome);

// The sender id of the prompt message.
inline constexpr std::string_view SYNC_PROMPT_SENDER = "vantil-sync-prompt";

// The instruction text inside the envelope: eight paragraphs separated by empty lines.
extern const std::string_view SYNC_PROMPT_INSTRUCTIONS;

// Whether the offer is due. Pure. Never without gh; in state unset always; in remind-later
// when remind_after_ts is absent or not after now (compared as bytes); otherwise never.
bool should_prompt(const SyncSettings& settings, std::string_view now, bool gh_present);

// The fixed envelope <qor-vantil-sync-prompt> around the instructions; the same 1341 bytes on
// every call.
std::string render_prompt_envelope();

// True only when "gh --version" could be started and ended with exit code 0 within the grace
// period of 500 milliseconds. Costs the grace period whenever gh starts; a slower gh is killed and reaped.
bool gh_available();

// The time now as RFC 3339 in UTC with whole seconds: 2026-01-31T09:15:00Z. Raises
// qor::FatalError for a clock before 1970-01-01 or beyond the year 9999.
std::string now_rfc3339();

// Makes the offer to the agent owl_id when it is due: loads the settings, probes gh, delivers
// the envelope from SYNC_PROMPT_SENDER and records last_prompted_ts. A failed save is ignored.
SyncPromptOutcome render_sync_prompt(std::string_view owl_id);

}  // namespace qor
