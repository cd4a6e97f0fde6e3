/*
 * Converts SyncSettings to and from JSON, driven by one table, FIELDS, that pairs each member's
 * name with a pointer into the struct. Writing walks the table and builds an object; reading
 * accepts an object, matched by name, or an array, matched by position. Both directions share
 * STATE_TEXTS for the state's spelling. Reading fills a local SyncSettings and returns it only
 * when every recognised value fits, so a caller gets a whole record or nothing.
 */
#include "common/sync_settings_json.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string>

namespace qor {
namespace {

struct StateText {
    SyncState state;
    std::string_view text;
};

// Searched in both directions, so each state and each text may appear only once; the text is
// matched exactly, including case.
constexpr std::array<StateText, 5> STATE_TEXTS{{
    {SyncState::Unset, "unset"},
    {SyncState::Enabled, "enabled"},
    {SyncState::Declined, "declined"},
    {SyncState::RemindLater, "remind-later"},
    {SyncState::Failing, "failing"},
}};

// One member of the record: its name in the file and where it lives in SyncSettings.
struct Field {
    enum class Kind { State, Text, Counter };
    std::string_view name;
    Kind kind;
    // Only the pointer that matches kind is set. The state needs none, because read_field and
    // field_json name settings.state directly.
    std::optional<std::string> SyncSettings::*text = nullptr;
    std::uint32_t SyncSettings::*counter = nullptr;
};

constexpr Field state_field() { return {"state", Field::Kind::State}; }
constexpr Field text_field(std::string_view name, std::optional<std::string> SyncSettings::*member) {
    return {name, Field::Kind::Text, member};
}
constexpr Field counter_field(std::string_view name, std::uint32_t SyncSettings::*member) {
    return {name, Field::Kind::Counter, nullptr, member};
}

// The members in declaration order, which is also their order in the file and in the array
// form.
constexpr std::array<Field, 10> FIELDS{{
    state_field(),
    text_field("remote_url", &SyncSettings::remote_url),
    text_field("last_prompted_ts", &SyncSettings::last_prompted_ts),
    text_field("remind_after_ts", &SyncSettings::remind_after_ts),
    text_field("acked_ts", &SyncSettings::acked_ts),
    counter_field("consecutive_failures", &SyncSettings::consecutive_failures),
    counter_field("recovered_aborts", &SyncSettings::recovered_aborts),
    text_field("last_failure_ts", &SyncSettings::last_failure_ts),
    text_field("last_failure_reason", &SyncSettings::last_failure_reason),
    text_field("next_retry_after_ts", &SyncSettings::next_retry_after_ts),
}};

// Accepts "failing" as well as {"failing": null}; an object with a second member or a non-null
// value is refused.
std::optional<SyncState> read_state(const Json& value) {
    if (value.is_string()) return parse_sync_state(value.get_ref<const std::string&>());
    // The form an enumeration value takes when written as a variant without content.
    if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
        return parse_sync_state(value.begin().key());
    return std::nullopt;
}

// Sets field of settings from value; false when value does not fit the field.
bool read_field(const Field& field, const Json& value, SyncSettings& settings) {
    switch (field.kind) {
        case Field::Kind::State:
            if (const auto state = read_state(value)) {
                settings.state = *state;
                return true;
            }
            return false;
        case Field::Kind::Text:
            // Null clears a text, whereas the state and the counters refuse it.
            if (value.is_null()) {
                (settings.*field.text).reset();
                return true;
            }
            if (!value.is_string()) return false;
            // Any string is kept as it is, so the timestamps are not checked for form here.
            settings.*field.text = value.get<std::string>();
            return true;
        case Field::Kind::Counter:
            // A negative integer, a fraction or an exponent gives another number type.
            if (!value.is_number_unsigned()) return false;
            // Checked before the narrowing cast: 4294967296 would otherwise wrap to 0.
            if (value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) return false;
            settings.*field.counter = static_cast<std::uint32_t>(value.get<std::uint64_t>());
            return true;
    }
    return false;
}

Json field_json(const Field& field, const SyncSettings& settings) {
    switch (field.kind) {
        case Field::Kind::State: return std::string(sync_state_text(settings.state));
        case Field::Kind::Text: {
            const std::optional<std::string>& text = settings.*field.text;
            // An absent text is written as null, which read_field turns back into an absent one.
            return text ? Json(*text) : Json(nullptr);
        }
        case Field::Kind::Counter: return static_cast<std::uint64_t>(settings.*field.counter);
    }
    return nullptr;
}

}  // namespace

std::string_view sync_state_text(SyncState state) noexcept {
    for (const StateText& entry : STATE_TEXTS)
        if (entry.state == state) return entry.text;
    // Reached only for a state without a row in STATE_TEXTS. A new SyncState needs its row there,
    // or it is written as "unset" and read back as Unset.
    return "unset";
}

std::optional<SyncState> parse_sync_state(std::string_view text) noexcept {
    for (const StateText& entry : STATE_TEXTS)
        if (entry.text == text) return entry.state;
    return std::nullopt;
}

Json sync_settings_to_json(const SyncSettings& settings) {
    Json object = Json::object();
    for (const Field& field : FIELDS) object[std::string(field.name)] = field_json(field, settings);
    return object;
}

// Members that are missing keep the defaults of SyncSettings, so {} and [] both give a default
// record.
std::optional<SyncSettings> sync_settings_from_json(const Json& value) {
    SyncSettings settings;
    if (value.is_object()) {
        for (auto member = value.begin(); member != value.end(); ++member) {
            for (const Field& field : FIELDS) {
                // A name that matches no entry falls through the loop and is ignored, whatever its
                // value.
                if (field.name != member.key()) continue;
                if (!read_field(field, member.value(), settings)) return std::nullopt;
                break;
            }
        }
        return settings;
    }
    if (value.is_array()) {
        // A longer array is refused, since the extra values have no field; a shorter one fills the
        // leading fields. For example, ["enabled", null] sets the state and clears remote_url.
        // Reordering FIELDS would change what such arrays mean.
        if (value.size() > FIELDS.size()) return std::nullopt;
        for (std::size_t i = 0; i < value.size(); ++i)
            if (!read_field(FIELDS[i], value[i], settings)) return std::nullopt;
        return settings;
    }
    return std::nullopt;
}

}  // namespace qor
