// A JSON document as read from a file that other programs write too: every value that
// RFC 8259's grammar allows is held and written back without loss. Numbers keep their text
// (1e999 is never rounded). Strings and keys hold generalized UTF-8: valid UTF-8, plus the
// three-byte form of a surrogate that an escape left unpaired ("\ud800"); a high and a low
// surrogate in a row are always one character. Objects keep their members in document order.
// A Verbatim value is the source text of a value nested too deeply to take apart
// (MAX_JSON_NESTING). A plain value type: copyable, comparable, owning what it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor {

class JsonValue {
public:
    enum class Kind { Null, Boolean, Number, String, Array, Object, Verbatim };

    // Null.
    JsonValue() = default;

    static JsonValue boolean(bool value);
    // text must follow RFC 8259's number grammar; nothing here checks it.
    static JsonValue number(std::string text);
    static JsonValue number(std::uint64_t value);
    static JsonValue string(std::string generalized_utf8);
    static JsonValue array();
    static JsonValue object();
    // text must be one whole JSON value; it is written back unchanged.
    static JsonValue verbatim(std::string text);

    Kind kind() const noexcept { return kind_; }
    bool is_null() const noexcept { return kind_ == Kind::Null; }
    bool is_string() const noexcept { return kind_ == Kind::String; }
    bool is_object() const noexcept { return kind_ == Kind::Object; }
    bool is_array() const noexcept { return kind_ == Kind::Array; }

    // For a Boolean.
    bool boolean_value() const noexcept { return boolean_; }
    // The number's source text, the string's bytes, or the verbatim text; empty otherwise.
    const std::string& text() const noexcept { return text_; }

    // The elements of an Array, or the member values of an Object in document order.
    const std::vector<JsonValue>& values() const noexcept { return values_; }
    // The member keys of an Object, parallel to values(); empty for every other kind.
    const std::vector<std::string>& keys() const noexcept { return keys_; }
    std::size_t size() const noexcept { return values_.size(); }

    // Appends an element to an Array.
    void push_back(JsonValue element);
    // The value of the Object member key, or nullptr when there is none.
    const JsonValue* find(std::string_view key) const noexcept;
    JsonValue* find(std::string_view key) noexcept;
    // Sets the Object member key: an existing member is replaced in its place, a new one is
    // appended as the last member.
    void set(std::string key, JsonValue value);
    // Appends a member to an Object without looking for an earlier one of that key; for
    // readers that keep keys unique themselves.
    void append_member(std::string key, JsonValue value);
    // Replaces the value of the Object member at index.
    void replace_value(std::size_t index, JsonValue value);

    friend bool operator==(const JsonValue&, const JsonValue&) = default;

private:
    explicit JsonValue(Kind kind) noexcept : kind_(kind) {}

    Kind kind_ = Kind::Null;
    bool boolean_ = false;
    std::string text_;
    std::vector<JsonValue> values_;
    std::vector<std::string> keys_;
};

}  // namespace qor
