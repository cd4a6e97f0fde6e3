// An oracle for JSON texts, written from RFC 8259 (its ABNF, section 8.1 on UTF-8 and
// section 8.2 on unpaired surrogates) and from nothing of the library: what the fuzz targets
// compare the library's reading and writing against.
//
// The text is first decoded into Unicode scalar values by RFC 3629 (any invalid byte
// sequence: not JSON), then parsed by the grammar over those values. Each value gets a
// canonical form in which two values are equal exactly when they mean the same:
//   - numbers by their exact decimal value and sign: 1e2, 100 and 100.0 are one value,
//     123456789012345678901234567890 is not 1.2345678901234568e29;
//   - strings as their sequence of UTF-16 code units, so that escapes and raw characters
//     compare equal and an unpaired surrogate is a code unit like any other;
//   - objects by their keys in first-occurrence order, each with its last value.
// A byte-order mark is refused, as the settings file's format says (RFC 8259 leaves it to
// the reader). The parser recurses once per nesting level: fuzz inputs are a few KiB at most.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor::fuzz::oracle {

// One member of an object: its key and value in canonical form, and the value's type and
// size.
struct Member;

// One parsed value: its type, its canonical form, its size (elements of an array, distinct
// members of an object) and for an object its members in first-occurrence order, each with
// its last value.
struct Value {
    char type = 'n';  // n(ull) t(rue) f(alse) # [ { "
    std::string canonical;
    std::size_t size = 0;
    std::vector<Member> members;
};

struct Member {
    std::string key;
    std::string canonical;
    char type = 'n';
    std::size_t size = 0;
};

namespace detail {

// RFC 3629: the scalar values of text, or nothing for an invalid sequence (overlong forms,
// surrogates, values above U+10FFFF, truncated sequences).
inline std::optional<std::vector<std::uint32_t>> decode_utf8(std::string_view text) {
    std::vector<std::uint32_t> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto b0 = static_cast<std::uint8_t>(text[i]);
        std::size_t extra = 0;
        std::uint32_t value = 0;
        std::uint32_t minimum = 0;
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        if ((b0 & 0xE0) == 0xC0) {
            extra = 1;
            value = b0 & 0x1F;
            minimum = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            extra = 2;
            value = b0 & 0x0F;
            minimum = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            extra = 3;
            value = b0 & 0x07;
            minimum = 0x10000;
        } else {
            return std::nullopt;
        }
        if (i + extra >= text.size()) return std::nullopt;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto b = static_cast<std::uint8_t>(text[i + k]);
            if ((b & 0xC0) != 0x80) return std::nullopt;
            value = (value << 6) | (b & 0x3F);
        }
        if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
        out.push_back(value);
        i += extra + 1;
    }
    return out;
}

class Parser {
public:
    explicit Parser(std::vector<std::uint32_t> text) : text_(std::move(text)) {}

    // JSON-text = ws value ws
    std::optional<Value> json_text() {
        ws();
        std::optional<Value> value = parse_value(0);
        if (!value) return std::nullopt;
        ws();
        if (pos_ != text_.size()) return std::nullopt;
        return value;
    }

private:
    static constexpr std::size_t DEPTH_LIMIT = 20000;

    std::uint32_t at(std::size_t i) const { return i < text_.size() ? text_[i] : 0xFFFFFFFF; }
    bool eat(std::uint32_t c) {
        if (at(pos_) != c) return false;
        ++pos_;
        return true;
    }
    bool eat_literal(const char* word) {
        std::size_t i = 0;
        for (; word[i] != '\0'; ++i)
            if (at(pos_ + i) != static_cast<std::uint8_t>(word[i])) return false;
        pos_ += i;
        return true;
    }
    // ws = *( %x20 / %x09 / %x0A / %x0D )
    void ws() {
        while (at(pos_) == 0x20 || at(pos_) == 0x09 || at(pos_) == 0x0A || at(pos_) == 0x0D) ++pos_;
    }
    static bool digit(std::uint32_t c) { return c >= '0' && c <= '9'; }

    std::optional<Value> parse_value(std::size_t depth) {
        if (depth > DEPTH_LIMIT) return std::nullopt;
        Value value;
        if (eat_literal("false")) {
            value.type = 'f';
            value.canonical = "false";
        } else if (eat_literal("null")) {
            value.type = 'n';
            value.canonical = "null";
        } else if (eat_literal("true")) {
            value.type = 't';
            value.canonical = "true";
        } else if (at(pos_) == '{') {
            return object(depth);
        } else if (at(pos_) == '[') {
            return array(depth);
        } else if (at(pos_) == '"') {
            auto units = string();
            if (!units) return std::nullopt;
            value.type = '"';
            value.canonical = *units;
        } else {
            auto number_value = number();
            if (!number_value) return std::nullopt;
            value.type = '#';
            value.canonical = *number_value;
        }
        return value;
    }

    // object = begin-object [ member *( value-separator member ) ] end-object
    std::optional<Value> object(std::size_t depth) {
        Value value;
        value.type = '{';
        eat('{');
        ws();
        if (!eat('}')) {
            for (;;) {
                ws();
                auto key = string();
                if (!key) return std::nullopt;
                ws();
                if (!eat(':')) return std::nullopt;
                ws();
                auto member = parse_value(depth + 1);
                if (!member) return std::nullopt;
                ws();
                Member entry{*key, member->canonical, member->type, member->size};
                bool replaced = false;
                for (Member& earlier : value.members) {
                    if (earlier.key == entry.key) {
                        earlier = entry;
                        replaced = true;
                    }
                }
                if (!replaced) value.members.push_back(std::move(entry));
                if (eat(',')) continue;
                if (eat('}')) break;
                return std::nullopt;
            }
        }
        value.canonical = "{";
        for (const Member& member : value.members) value.canonical += member.key + ":" + member.canonical + ",";
        value.canonical += "}";
        value.size = value.members.size();
        return value;
    }

    // array = begin-array [ value *( value-separator value ) ] end-array
    std::optional<Value> array(std::size_t depth) {
        Value value;
        value.type = '[';
        value.canonical = "[";
        eat('[');
        ws();
        if (!eat(']')) {
            for (;;) {
                ws();
                auto element = parse_value(depth + 1);
                if (!element) return std::nullopt;
                value.canonical += element->canonical + ",";
                ++value.size;
                ws();
                if (eat(',')) continue;
                if (eat(']')) break;
                return std::nullopt;
            }
        }
        value.canonical += "]";
        return value;
    }

    static void append_unit(std::string& out, std::uint32_t unit) {
        static constexpr char HEX[] = "0123456789ABCDEF";
        for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 0xF];
    }

    // string = quotation-mark *char quotation-mark, as its UTF-16 code units.
    std::optional<std::string> string() {
        if (!eat('"')) return std::nullopt;
        std::string units = "\"";
        for (;;) {
            const std::uint32_t c = at(pos_);
            if (c == 0xFFFFFFFF) return std::nullopt;
            ++pos_;
            if (c == '"') break;
            if (c == '\\') {
                const std::uint32_t e = at(pos_);
                ++pos_;
                std::uint32_t unit = 0;
                switch (e) {
                    case '"': unit = 0x22; break;
                    case '\\': unit = 0x5C; break;
                    case '/': unit = 0x2F; break;
                    case 'b': unit = 0x08; break;
                    case 'f': unit = 0x0C; break;
                    case 'n': unit = 0x0A; break;
                    case 'r': unit = 0x0D; break;
                    case 't': unit = 0x09; break;
                    case 'u':
                        for (int k = 0; k < 4; ++k, ++pos_) {
                            const std::uint32_t h = at(pos_);
                            std::uint32_t v = 0;
                            if (h >= '0' && h <= '9') v = h - '0';
                            else if (h >= 'a' && h <= 'f') v = h - 'a' + 10;
                            else if (h >= 'A' && h <= 'F') v = h - 'A' + 10;
                            else return std::nullopt;
                            unit = unit * 16 + v;
                        }
                        break;
                    default: return std::nullopt;
                }
                append_unit(units, unit);
                continue;
            }
            // unescaped = %x20-21 / %x23-5B / %x5D-10FFFF
            if (c < 0x20) return std::nullopt;
            if (c >= 0x10000) {
                append_unit(units, 0xD800 + ((c - 0x10000) >> 10));
                append_unit(units, 0xDC00 + ((c - 0x10000) & 0x3FF));
            } else {
                append_unit(units, c);
            }
        }
        return units + "\"";
    }

    // number = [ minus ] int [ frac ] [ exp ], as "#", the sign, the significant digits and
    // the power of ten of the last one ("#+0" or "#-0" for zero).
    std::optional<std::string> number() {
        const bool negative = eat('-');
        std::string digits;
        if (eat('0')) {
            digits = "0";
        } else if (at(pos_) >= '1' && at(pos_) <= '9') {
            while (digit(at(pos_))) digits += static_cast<char>(text_[pos_++]);
        } else {
            return std::nullopt;
        }
        long long scale = 0;
        if (eat('.')) {
            if (!digit(at(pos_))) return std::nullopt;
            while (digit(at(pos_))) {
                digits += static_cast<char>(text_[pos_++]);
                --scale;
            }
        }
        if (eat('e') || eat('E')) {
            bool exponent_negative = false;
            if (eat('-')) exponent_negative = true;
            else eat('+');
            if (!digit(at(pos_))) return std::nullopt;
            long long exponent = 0;
            while (digit(at(pos_))) {
                if (exponent < 1'000'000'000'000LL) exponent = exponent * 10 + (text_[pos_] - '0');
                ++pos_;
            }
            scale += exponent_negative ? -exponent : exponent;
        }
        std::string sign = negative ? "-" : "+";
        const std::size_t first = digits.find_first_not_of('0');
        if (first == std::string::npos) return "#" + sign + "0";
        digits.erase(0, first);
        while (digits.back() == '0') {
            digits.pop_back();
            ++scale;
        }
        return "#" + sign + digits + "e" + std::to_string(scale);
    }

    std::vector<std::uint32_t> text_;
    std::size_t pos_ = 0;
};

}  // namespace detail

// The value that text holds by RFC 8259 (UTF-8, no byte-order mark), or nothing.
inline std::optional<Value> parse(std::string_view text) {
    auto scalars = detail::decode_utf8(text);
    if (!scalars) return std::nullopt;
    if (!scalars->empty() && scalars->front() == 0xFEFF) return std::nullopt;
    return detail::Parser(std::move(*scalars)).json_text();
}

// The canonical form of a key given as UTF-8 text.
inline std::string key(std::string_view utf8) {
    const auto value = parse("\"" + std::string(utf8) + "\"");
    return value ? value->canonical : std::string();
}

}  // namespace qor::fuzz::oracle
