// The reader of json_text.h: RFC 8259's grammar exactly, nothing stricter and nothing looser.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "json/json_number.h"
#include "json/json_text.h"

namespace qor {
namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Objects with more members than this find duplicate keys through an index rather than by
// looking at every earlier key.
constexpr std::size_t INDEXED_OBJECT_SIZE = 16;


int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A read position in text, which has been checked to be valid UTF-8 as a whole. Each
// scanning step either consumes what it recognised and succeeds, or fails; after a failure
// the whole text is refused, so the position does not matter then.
class Reader {
public:
    explicit Reader(std::string_view text) noexcept : text_(text) {}

    // ws = *( %x20 / %x09 / %x0A / %x0D )
    void skip_whitespace() noexcept {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++pos_;
        }
    }

    bool at_end() const noexcept { return pos_ == text_.size(); }
    char peek() const noexcept { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    bool take(char expected) noexcept {
        if (pos_ < text_.size() && text_[pos_] == expected) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool take_word(std::string_view word) noexcept {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    // A number by RFC 8259's grammar (json_number.h): the text it spans.
    std::optional<std::string_view> number() noexcept {
        const std::optional<JsonNumberParts> parts = leading_json_number(text_.substr(pos_));
        if (!parts) return std::nullopt;
        const std::string_view spanned = text_.substr(pos_, parts->length);
        pos_ += parts->length;
        return spanned;
    }

    // string = quotation-mark *char quotation-mark, decoded into out (unless out is null) as
    // generalized UTF-8. Unescaped characters are U+0020 and above except '"' and '\'.
    bool string(std::string* out) {
        if (!take('"')) return false;
        for (;;) {
            // Copy the run of characters that need no decoding at once.
            const std::size_t run = pos_;
            while (pos_ < text_.size()) {
                const auto byte = static_cast<unsigned char>(text_[pos_]);
                if (byte == '"' || byte == '\\' || byte < 0x20) break;
                ++pos_;
            }
            if (out != nullptr) out->append(text_.substr(run, pos_ - run));
            if (at_end()) return false;
            const char c = text_[pos_++];
            if (c == '"') return true;
            if (c != '\\') return false;  // a control character
            if (!escape(out)) return false;
        }
    }

    std::size_t position() const noexcept { return pos_; }
    std::string_view span(std::size_t start) const noexcept { return text_.substr(start, pos_ - start); }

private:
    std::optional<std::uint32_t> hex4() noexcept {
        if (text_.size() - pos_ < 4) return std::nullopt;
        std::uint32_t unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hex_value(text_[pos_ + static_cast<std::size_t>(i)]);
            if (digit < 0) return std::nullopt;
            unit = unit * 16 + static_cast<std::uint32_t>(digit);
        }
        pos_ += 4;
        return unit;
    }

    // After a backslash: one of " \ / b f n r t, or u and four hexadecimal digits. A high
    // surrogate escape directly followed by a low one is one supplementary character; any
    // other surrogate stays as it is.
    bool escape(std::string* out) {
        if (at_end()) return false;
        const char c = text_[pos_++];
        char decoded = 0;
        switch (c) {
            case '"': decoded = '"'; break;
            case '\\': decoded = '\\'; break;
            case '/': decoded = '/'; break;
            case 'b': decoded = '\b'; break;
            case 'f': decoded = '\f'; break;
            case 'n': decoded = '\n'; break;
            case 'r': decoded = '\r'; break;
            case 't': decoded = '\t'; break;
            case 'u': {
                const auto unit = hex4();
                if (!unit) return false;
                std::uint32_t code_point = *unit;
                if (code_point >= 0xD800 && code_point <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
                    const std::size_t after_high = pos_;
                    pos_ += 2;
                    const auto low = hex4();
                    if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                        code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*low - 0xDC00);
                    } else {
                        // Not a pair: the next escape is read on its own.
                        pos_ = after_high;
                    }
                }
                // A surrogate left unpaired gets its three-byte form: generalized UTF-8.
                if (out != nullptr) append_utf8(*out, code_point);
                return true;
            }
            default: return false;
        }
        if (out != nullptr) *out += decoded;
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Checks one value at the reader's position, whatever its depth, without recursion and
// without keeping anything: the containers entered so far are a stack of their closing
// brackets.
bool skip_value(Reader& in) {
    std::vector<char> open;
    for (;;) {
        // A value is expected here.
        in.skip_whitespace();
        bool value_done = false;
        if (in.take('[')) {
            in.skip_whitespace();
            if (in.take(']')) {
                value_done = true;
            } else {
                open.push_back(']');
            }
        } else if (in.take('{')) {
            in.skip_whitespace();
            if (in.take('}')) {
                value_done = true;
            } else {
                if (!in.string(nullptr)) return false;
                in.skip_whitespace();
                if (!in.take(':')) return false;
                open.push_back('}');
            }
        } else {
            const char c = in.peek();
            if (c == '"') {
                if (!in.string(nullptr)) return false;
            } else if (!(in.take_word("true") || in.take_word("false") || in.take_word("null") || in.number())) {
                return false;
            }
            value_done = true;
        }
        // After a value: close containers until one goes on with a comma.
        while (value_done) {
            if (open.empty()) return true;
            in.skip_whitespace();
            if (in.take(open.back())) {
                open.pop_back();
                continue;
            }
            if (!in.take(',')) return false;
            if (open.back() == '}') {
                in.skip_whitespace();
                if (!in.string(nullptr)) return false;
                in.skip_whitespace();
                if (!in.take(':')) return false;
            }
            value_done = false;
        }
    }
}

// The members of an object being read: the last value of a key replaces the earlier one in
// its place.
class ObjectBuilder {
public:
    void add(std::string key, JsonValue value) {
        if (const auto index = index_of(key)) {
            object_.replace_value(*index, std::move(value));
            return;
        }
        if (!index_.empty() || object_.size() + 1 > INDEXED_OBJECT_SIZE) {
            if (index_.empty())
                for (std::size_t i = 0; i < object_.size(); ++i) index_.emplace(object_.keys()[i], i);
            index_.emplace(key, object_.size());
        }
        object_.append_member(std::move(key), std::move(value));
    }
    JsonValue take() { return std::move(object_); }

private:
    std::optional<std::size_t> index_of(const std::string& key) const {
        if (!index_.empty()) {
            const auto found = index_.find(key);
            if (found == index_.end()) return std::nullopt;
            return found->second;
        }
        for (std::size_t i = 0; i < object_.size(); ++i)
            if (object_.keys()[i] == key) return i;
        return std::nullopt;
    }

    JsonValue object_ = JsonValue::object();
    std::unordered_map<std::string, std::size_t> index_;
};

// One value at the reader's position; depth is the nesting level an array or object here
// would have (1 at the top). A container deeper than MAX_JSON_NESTING is kept as its text.
std::optional<JsonValue> read_value(Reader& in, std::size_t depth) {
    in.skip_whitespace();
    const char c = in.peek();
    if ((c == '[' || c == '{') && depth > MAX_JSON_NESTING) {
        const std::size_t start = in.position();
        if (!skip_value(in)) return std::nullopt;
        return JsonValue::verbatim(std::string(in.span(start)));
    }
    if (in.take('[')) {
        JsonValue array = JsonValue::array();
        in.skip_whitespace();
        if (in.take(']')) return array;
        do {
            std::optional<JsonValue> element = read_value(in, depth + 1);
            if (!element) return std::nullopt;
            array.push_back(std::move(*element));
            in.skip_whitespace();
        } while (in.take(','));
        if (!in.take(']')) return std::nullopt;
        return array;
    }
    if (in.take('{')) {
        ObjectBuilder object;
        in.skip_whitespace();
        if (in.take('}')) return object.take();
        do {
            in.skip_whitespace();
            std::string key;
            if (!in.string(&key)) return std::nullopt;
            in.skip_whitespace();
            if (!in.take(':')) return std::nullopt;
            std::optional<JsonValue> value = read_value(in, depth + 1);
            if (!value) return std::nullopt;
            object.add(std::move(key), std::move(*value));
            in.skip_whitespace();
        } while (in.take(','));
        if (!in.take('}')) return std::nullopt;
        return object.take();
    }
    if (c == '"') {
        std::string text;
        if (!in.string(&text)) return std::nullopt;
        return JsonValue::string(std::move(text));
    }
    if (in.take_word("true")) return JsonValue::boolean(true);
    if (in.take_word("false")) return JsonValue::boolean(false);
    if (in.take_word("null")) return JsonValue();
    if (const auto number = in.number()) return JsonValue::number(std::string(*number));
    return std::nullopt;
}

}  // namespace

std::optional<JsonValue> parse_json_text(std::string_view text) {
    // RFC 8259 allows a reader to skip a byte-order mark; the settings file's format does not.
    if (text.starts_with(BYTE_ORDER_MARK) || !is_valid_utf8(text)) return std::nullopt;
    Reader in(text);
    std::optional<JsonValue> value = read_value(in, 1);
    if (!value) return std::nullopt;
    in.skip_whitespace();
    if (!in.at_end()) return std::nullopt;
    return value;
}

}  // namespace qor
