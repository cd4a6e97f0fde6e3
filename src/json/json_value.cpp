/*
 * Builds and edits JSON values, keeping numbers as text so that no digit is lost. An object's
 * member i is keys_[i] with values_[i], so both lists must grow together; an array fills values_
 * alone.
 */
#include "json/json_value.h"

#include <utility>

namespace qor {

JsonValue JsonValue::boolean(bool value) {
    JsonValue result(Kind::Boolean);
    result.boolean_ = value;
    return result;
}

// The text is not checked here; render_json_text fails on one that is not a JSON number.
JsonValue JsonValue::number(std::string text) {
    JsonValue result(Kind::Number);
    result.text_ = std::move(text);
    return result;
}

JsonValue JsonValue::number(std::uint64_t value) { return number(std::to_string(value)); }

JsonValue JsonValue::string(std::string generalized_utf8) {
    JsonValue result(Kind::String);
    result.text_ = std::move(generalized_utf8);
    return result;
}

JsonValue JsonValue::array() { return JsonValue(Kind::Array); }

JsonValue JsonValue::object() { return JsonValue(Kind::Object); }

JsonValue JsonValue::verbatim(std::string text) {
    JsonValue result(Kind::Verbatim);
    result.text_ = std::move(text);
    return result;
}

void JsonValue::push_back(JsonValue element) { values_.push_back(std::move(element)); }

// Linear search by exact bytes; an array has no keys, so the result is null.
const JsonValue* JsonValue::find(std::string_view key) const noexcept {
    for (std::size_t i = 0; i < keys_.size(); ++i)
        if (keys_[i] == key) return &values_[i];
    return nullptr;
}

JsonValue* JsonValue::find(std::string_view key) noexcept {
    // Without as_const this overload would call itself endlessly.
    return const_cast<JsonValue*>(std::as_const(*this).find(key));
}

void JsonValue::set(std::string key, JsonValue value) {
    if (JsonValue* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    append_member(std::move(key), std::move(value));
}

// Does not look for an equal key: the caller must have ruled one out, as set and ObjectBuilder do.
void JsonValue::append_member(std::string key, JsonValue value) {
    keys_.push_back(std::move(key));
    values_.push_back(std::move(value));
}

// The key keeps its place; at() throws when index is out of range.
void JsonValue::replace_value(std::size_t index, JsonValue value) { values_.at(index) = std::move(value); }

}  // namespace qor
