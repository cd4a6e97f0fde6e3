/*
 * Carries arbitrary bytes through JSON, which must be UTF-8. put_text stores valid text as it is;
 * otherwise it stores a readable copy with replacements plus a base64 twin made from the original
 * bytes. The decoder reverses the encoder and answers nothing for malformed input, while an empty
 * text decodes to an empty string.
 */
#include "output/json_text.h"

#include <array>
#include <cstdint>

#include "base/utf8.h"

namespace qor::cli {
namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// text with every byte that is not part of valid UTF-8 replaced by U+FFFD, one for each
// maximal part of a broken sequence.
std::string replace_invalid(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const Utf8Prefix prefix = scan_utf8_sequence(text, false);
        if (prefix.complete) out.append(text.substr(0, prefix.length));
        else out.append("\xEF\xBF\xBD");
        text.remove_prefix(prefix.length);
    }
    return out;
}

}  // namespace

void put_text(Json& object, const std::string& name, std::string_view text) {
    if (is_valid_utf8(text)) {
        object[name] = std::string(text);
        return;
    }
    object[name] = replace_invalid(text);
    // Encodes the original text, not the replaced copy, since the replacement cannot be undone.
    object[name + std::string(BYTES_TWIN_SUFFIX)] = base64_encode(text);
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                                    (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                                    static_cast<std::uint8_t>(bytes[i + 2]);
        // Takes six bits at a time from the top: "Man" is 0x4D616E, which splits into 19, 22, 5
        // and 46, giving "TWFu".
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(ALPHABET[(group >> shift) & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    // One or two bytes are left over. They sit at the top of the group with zero bits below: "M"
    // gives 19 and 16, so "TQ==".
    if (rest > 0) {
        std::uint32_t group = static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])) << 16;
        if (rest == 2) group |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8;
        out.push_back(ALPHABET[(group >> 18) & 63]);
        out.push_back(ALPHABET[(group >> 12) & 63]);
        out.push_back(rest == 2 ? ALPHABET[(group >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::array<int, 256> value{};
    value.fill(-1);
    for (std::size_t i = 0; i < ALPHABET.size(); ++i) value[static_cast<std::uint8_t>(ALPHABET[i])] = static_cast<int>(i);
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::uint32_t group = 0;
        int padding = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            // Padding counts only as the third or fourth character of the last group. Anywhere
            // else the sign falls through to the table, where it has no value and the text is
            // refused.
            if (c == '=' && last && j >= 2) {
                ++padding;
                group <<= 6;
                continue;
            }
            const int v = value[static_cast<std::uint8_t>(c)];
            // The second test refuses a digit after padding, as in "TQ=A".
            if (v < 0 || padding > 0) return std::nullopt;
            group = (group << 6) | static_cast<std::uint32_t>(v);
        }
        out.push_back(static_cast<char>((group >> 16) & 0xFF));
        if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
        if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
    }
    return out;
}

}  // namespace qor::cli
