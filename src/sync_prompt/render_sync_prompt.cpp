// The entry of the sync offer: decide, render, deliver, record.
#include <string>
#include <system_error>

#include <qor/delivery.h>
#include <qor/owlery.h>
#include <qor/sync_prompt.h>

namespace qor {

SyncPromptOutcome render_sync_prompt(std::string_view owl_id) {
    SyncSettings settings = load_sync_settings();
    std::string now = now_rfc3339();
    // The probe runs on every call, whatever the stored state: the decision needs its answer
    // and the cost of a call does not depend on what the settings say.
    const bool gh_present = gh_available();
    if (!should_prompt(settings, now, gh_present)) return SyncPromptOutcome::NotDelivered;

    const std::string envelope = render_prompt_envelope();
    // Delivery comes first, so an offer is never recorded without having been handed over.
    deliver_message(owl_id, SYNC_PROMPT_SENDER, envelope);

    // Only the time of the offer changes; the state stays as loaded (unset, or remind-later
    // with its reminder), so the user's answer is still awaited.
    settings.last_prompted_ts = std::move(now);
    ignore_result(save_sync_settings(settings),
                  "the offer has been made; a failed save keeps the earlier file, so the next call "
                  "decides on the earlier record");
    return SyncPromptOutcome::Delivered;
}

}  // namespace qor
