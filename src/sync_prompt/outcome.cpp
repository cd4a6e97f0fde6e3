/*
 * Gives each of the two sync prompt outcomes its enumerator's name as text and writes that text to
 * streams; any other value yields a fixed placeholder.
 */
#include <qor/sync_prompt.h>

namespace qor {

std::string_view to_string(SyncPromptOutcome outcome) noexcept {
    switch (outcome) {
        case SyncPromptOutcome::Delivered: return "Delivered";
        case SyncPromptOutcome::NotDelivered: return "NotDelivered";
    }
    return "SyncPromptOutcome(?)";
}

std::ostream& operator<<(std::ostream& out, SyncPromptOutcome outcome) { return out << to_string(outcome); }

}  // namespace qor
