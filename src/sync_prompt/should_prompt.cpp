// The sync offer rule: whether the offer is due, from the stored state, the time and gh.
#include <qor/sync_prompt.h>

#include <algorithm>

namespace qor {
namespace {

// Byte order, first byte first, each byte taken as unsigned; a prefix sorts first. Spelled out
// rather than left to char comparison, whose signedness differs between platforms.
bool bytes_less(std::string_view left, std::string_view right) {
    return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end(), [](char a, char b) {
        return static_cast<unsigned char>(a) < static_cast<unsigned char>(b);
    });
}

}  // namespace

bool should_prompt(const SyncSettings& settings, std::string_view now, bool gh_present) {
    if (!gh_present) return false;
    switch (settings.state) {
        case SyncState::Unset: return true;
        case SyncState::Enabled:
        case SyncState::Declined:
        case SyncState::Failing: return false;
        case SyncState::RemindLater:
            // The reminder texts are compared, never parsed: for the fixed form this system
            // writes the byte order is the time order, and any other notation is compared
            // all the same. A reminder equal to now is due.
            return !settings.remind_after_ts || !bytes_less(now, *settings.remind_after_ts);
    }
    return false;
}

}  // namespace qor
