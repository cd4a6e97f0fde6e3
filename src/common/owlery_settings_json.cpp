#include "common/owlery_settings_json.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "base/utf8.h"

namespace qor {
namespace {

struct StateText {
    SyncState state;
    std::string_view text;
};

// Used for writing and reading alike. Changing a text makes records stored with the old one
// unreadable as a whole, because one state that does not parse refuses the record.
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
    // Only the pointer that belongs to kind is set. read_field and field_json follow it without a
    // null check, so kind and pointer must agree; State needs neither, as it goes straight to
    // settings.state.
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

// A string's text when it is one the record can hold: valid UTF-8, which rules out an
// unpaired surrogate.
std::optional<std::string_view> unicode_text(const JsonValue& value) {
    // The kind is tested first because a number has a text() too, which read_counter relies on.
    if (!value.is_string() || !is_valid_utf8(value.text())) return std::nullopt;
    return std::string_view(value.text());
}

// Both "enabled" and {"enabled": null} give Enabled, while {"enabled": 1} gives nothing.
std::optional<SyncState> read_state(const JsonValue& value) {
    if (const auto text = unicode_text(value)) return parse_sync_state(*text);
    // The form an enumeration value takes when written as a variant without content.
    if (value.is_object() && value.size() == 1 && value.values().front().is_null())
        return parse_sync_state(value.keys().front());
    return std::nullopt;
}

// A counter: plain decimal digits (no sign, fraction or exponent) of at most 4294967295.
std::optional<std::uint32_t> read_counter(const JsonValue& value) {
    if (value.kind() != JsonValue::Kind::Number) return std::nullopt;
    const std::string& text = value.text();
    // Wider than the result and checked after each digit: before a step it is at most 4294967295,
    // so times ten plus nine still fits. 4294967296 is refused at its last digit.
    std::uint64_t number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
        if (number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    // Without this, a text with no digits would pass the loop and count as zero.
    if (text.empty()) return std::nullopt;
    return static_cast<std::uint32_t>(number);
}

// Sets field of settings from value; false when value does not fit the field.
bool read_field(const Field& field, const JsonValue& value, SyncSettings& settings) {
    switch (field.kind) {
        case Field::Kind::State:
            if (const auto state = read_state(value)) {
                settings.state = *state;
                return true;
            }
            return false;
        case Field::Kind::Text:
            // Null is a valid value that clears the member, matching what field_json writes for an
            // absent text.
            if (value.is_null()) {
                (settings.*field.text).reset();
                return true;
            }
            if (const auto text = unicode_text(value)) {
                settings.*field.text = std::string(*text);
                return true;
            }
            return false;
        case Field::Kind::Counter:
            if (const auto counter = read_counter(value)) {
                settings.*field.counter = *counter;
                return true;
            }
            return false;
    }
    return false;
}

JsonValue field_json(const Field& field, const SyncSettings& settings) {
    switch (field.kind) {
        case Field::Kind::State: return JsonValue::string(std::string(sync_state_text(settings.state)));
        case Field::Kind::Text: {
            const std::optional<std::string>& text = settings.*field.text;
            return text ? JsonValue::string(*text) : JsonValue();
        }
        case Field::Kind::Counter: return JsonValue::number(std::uint64_t{settings.*field.counter});
    }
    return JsonValue();
}

// The rule a value of field must follow, for a report of one that breaks it.
std::string field_rule(const Field& field) {
    switch (field.kind) {
        case Field::Kind::State: {
            std::string states;
            for (const StateText& entry : STATE_TEXTS) states += (states.empty() ? "" : ", ") + std::string(entry.text);
            return "a state is one of " + states;
        }
        case Field::Kind::Text: return "a text member is a string of valid Unicode, or null";
        case Field::Kind::Counter:
            return "a counter is an integer from 0 to 4294967295, written without sign, fraction or exponent";
    }
    return {};
}

std::string kind_name(const JsonValue& value) {
    switch (value.kind()) {
        case JsonValue::Kind::Null: return "null";
        case JsonValue::Kind::Boolean: return "a boolean";
        case JsonValue::Kind::Number: return "the number " + value.text();
        case JsonValue::Kind::String:
            if (!is_valid_utf8(value.text())) return "a string that is not valid Unicode";
            // A short text is named as it is; a long one would drown the rule.
            return value.text().size() <= 40 ? "the string \"" + value.text() + "\"" : "a string";
        case JsonValue::Kind::Array: return "an array";
        case JsonValue::Kind::Object: return "an object";
        case JsonValue::Kind::Verbatim: return "a value";
    }
    return "a value";
}

}  // namespace

std::optional<std::string> sync_record_problem(const JsonValue& value) {
    SyncSettings scratch;
    if (value.is_object()) {
        for (std::size_t i = 0; i < value.size(); ++i)
            for (const Field& field : FIELDS)
                if (field.name == value.keys()[i] && !read_field(field, value.values()[i], scratch))
                    return "the member \"" + std::string(field.name) + "\" holds " + kind_name(value.values()[i]) +
                           ": " + field_rule(field);
        return std::nullopt;
    }
    if (value.is_array()) {
        if (value.size() > FIELDS.size())
            return "an array of " + std::to_string(value.size()) + " elements: the record has " +
                   std::to_string(FIELDS.size()) + " members";
        for (std::size_t i = 0; i < value.size(); ++i)
            if (!read_field(FIELDS[i], value.values()[i], scratch))
                return "element " + std::to_string(i) + " (\"" + std::string(FIELDS[i].name) + "\") holds " +
                       kind_name(value.values()[i]) + ": " + field_rule(FIELDS[i]);
        return std::nullopt;
    }
    return "it is " + kind_name(value) + ", neither an object nor an array";
}

std::string_view sync_state_text(SyncState state) noexcept {
    for (const StateText& entry : STATE_TEXTS)
        if (entry.state == state) return entry.text;
    // Reached only for a value outside STATE_TEXTS; it reads back as Unset.
    return "unset";
}

// The match is exact, so "Enabled" gives nothing.
std::optional<SyncState> parse_sync_state(std::string_view text) noexcept {
    for (const StateText& entry : STATE_TEXTS)
        if (entry.text == text) return entry.state;
    return std::nullopt;
}

std::optional<JsonValue> sync_settings_to_json(const SyncSettings& settings) {
    JsonValue object = JsonValue::object();
    for (const Field& field : FIELDS) {
        if (field.kind == Field::Kind::Text) {
            // One bad text gives up the whole object, and save_sync_settings then stops before it
            // touches the file.
            const std::optional<std::string>& text = settings.*field.text;
            // The writer would take a surrogate's three-byte form for an escape; the record's
            // texts are strict UTF-8.
            if (text && !is_valid_utf8(*text)) return std::nullopt;
        }
        object.append_member(std::string(field.name), field_json(field, settings));
    }
    return object;
}

std::optional<SyncSettings> sync_settings_from_json(const JsonValue& value) {
    SyncSettings settings;
    if (value.is_object()) {
        // Should a name occur twice, both values must fit and the later one wins.
        for (std::size_t i = 0; i < value.size(); ++i) {
            for (const Field& field : FIELDS) {
                if (field.name != value.keys()[i]) continue;
                if (!read_field(field, value.values()[i], settings)) return std::nullopt;
                break;
            }
        }
        return settings;
    }
    if (value.is_array()) {
        // Checked before the loop, since FIELDS[i] has no bounds check of its own. A shorter array
        // is fine: ["enabled"] sets the state and leaves the other members at their defaults.
        if (value.size() > FIELDS.size()) return std::nullopt;
        for (std::size_t i = 0; i < value.size(); ++i)
            if (!read_field(FIELDS[i], value.values()[i], settings)) return std::nullopt;
        return settings;
    }
    return std::nullopt;
}

}  // namespace qor
