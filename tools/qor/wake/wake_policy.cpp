/*
 * Decides which waiting mail to announce and words the announcement. decide() first prunes the
 * state against the mail that still waits, then gathers what is new, and marks it announced only
 * if the cooldown lets it go out. note_read() works on the same state from the reader's side,
 * moving ids from announced to handed. The caller must pass decide() the full list of waiting
 * mail, since an id missing from it is forgotten.
 */
#include "wake/wake_policy.h"

#include "base/printable_text.h"

namespace qor::cli {
namespace {

// How many senders an announcement names before it says "and N more".
constexpr std::size_t NAMED_SENDERS = 5;

std::string sender_name(const std::string& from_id) {
    return from_id.empty() ? std::string("an unnamed sender") : printable_text(from_id);
}

}  // namespace

std::uint64_t Announcement::total() const {
    std::uint64_t sum = 0;
    for (const auto& [sender, count] : from) sum += count;
    return sum;
}

WakeDecision decide(WakeState& state, const std::vector<WaitingMail>& waiting, std::int64_t now_ms,
                    const WakePolicy& policy) {
    std::set<std::int64_t> present;
    for (const WaitingMail& mail : waiting) present.insert(mail.id);
    std::erase_if(state.announced, [&](const auto& entry) { return !present.contains(entry.first); });
    std::erase_if(state.handed, [&](std::int64_t id) { return !present.contains(id); });
    // A sender whose announced mail was all read or acked starts its count again.
    std::set<std::string> still_announced;
    // Has to follow the pruning above, or senders of mail that is gone would keep their counts.
    for (const auto& [id, sender] : state.announced) still_announced.insert(sender);
    std::erase_if(state.consecutive, [&](const auto& entry) { return !still_announced.contains(entry.first); });

    Announcement fresh;
    std::vector<const WaitingMail*> taken;
    for (const WaitingMail& mail : waiting) {
        if (state.announced.contains(mail.id) || state.handed.contains(mail.id)) continue;
        const auto count = state.consecutive.find(mail.from_id);
        // With a cap of 3, counts 0 to 2 pass and 3 is skipped. Skipped mail isn't recorded, so it
        // is still new once the count is dropped.
        if (count != state.consecutive.end() && count->second >= policy.sender_cap) continue;
        ++fresh.from[mail.from_id];
        taken.push_back(&mail);
    }
    WakeDecision decision;
    if (taken.empty()) return decision;
    const std::int64_t cooldown = policy.cooldown.count();
    // A clock set back doesn't hold mail. With the last announcement at 50000 and a cooldown of
    // 10000, a call at 54000 holds until 60000, and a call at 60000 announces.
    if (state.last_at_ms != 0 && now_ms >= state.last_at_ms && now_ms - state.last_at_ms < cooldown) {
        decision.hold_until_ms = state.last_at_ms + cooldown;
        return decision;
    }
    for (const WaitingMail* mail : taken) state.announced.emplace(mail->id, mail->from_id);
    // Counts announcements, not messages: five messages from one sender in one announcement add 1.
    for (const auto& [sender, count] : fresh.from) ++state.consecutive[sender];
    state.last_at_ms = now_ms;
    decision.announce = std::move(fresh);
    return decision;
}

void note_read(WakeState& state, const std::vector<WaitingMail>& read) {
    for (const WaitingMail& mail : read) {
        state.announced.erase(mail.id);
        // Recorded even if the mail was never announced, so decide() won't announce what the agent
        // has already read.
        state.handed.insert(mail.id);
        state.consecutive.erase(mail.from_id);
    }
}

std::string announcement_text(const Announcement& announcement, const std::string& owl_id,
                              const std::string& how_to_read) {
    const std::uint64_t total = announcement.total();
    std::string text = std::to_string(total);
    text.append(total == 1 ? " new message for " : " new messages for ");
    text.append(printable_text(owl_id));
    text.append(" from ");
    std::size_t named = 0;
    for (const auto& [sender, count] : announcement.from) {
        // With seven senders, five are named and the text ends in "and 2 more senders"; the total
        // still counts everyone's messages.
        if (named == NAMED_SENDERS) {
            text += ", and " + std::to_string(announcement.from.size() - named) + " more senders";
            break;
        }
        // Appended in steps: g++ 12 warns falsely (-Wrestrict) of a chain of + at -O3.
        if (named > 0) text.append(", ");
        text.append(sender_name(sender));
        text.append(" (");
        text.append(std::to_string(count));
        text.push_back(')');
        ++named;
    }
    text.append(". ");
    text.append(how_to_read);
    return text;
}

}  // namespace qor::cli
