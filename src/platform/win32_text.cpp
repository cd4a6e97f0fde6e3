// UTF-8 and UTF-16 for the Windows side (win32_text.h).
#include "platform/win32_text.h"

#include <cstdint>

#include "base/utf8.h"

namespace qor::platform {
namespace {

// Converts UTF-16 to UTF-8 and back, one code point at a time, through the shared UTF-8 encoder
// and decoder. Both directions use these range tests to tell a real surrogate pair from a lone
// half, which is carried through instead of being replaced.
bool is_high_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::string wtf8_from_wide(std::wstring_view wide, bool& valid_unicode) {
    valid_unicode = true;
    std::string out;
    out.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        const auto unit = static_cast<std::uint32_t>(static_cast<std::uint16_t>(wide[i]));
        if (is_high_surrogate(unit) && i + 1 < wide.size()) {
            const auto next = static_cast<std::uint32_t>(static_cast<std::uint16_t>(wide[i + 1]));
            if (is_low_surrogate(next)) {
                // Each half gives ten bits: 0xD83D and 0xDE00 make 0x10000 + 0xF400 + 0x200 =
                // 0x1F600.
                append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                ++i;
                continue;
            }
        }
        if (is_high_surrogate(unit) || is_low_surrogate(unit)) valid_unicode = false;
        append_utf8(out, unit);
    }
    return out;
}

std::optional<std::wstring> wide_from_utf8(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    bool previous_was_lone_high = false;
    while (!text.empty()) {
        const std::optional<Utf8CodePoint> decoded = decode_utf8_sequence(text, /*allow_surrogates=*/true);
        if (!decoded) return std::nullopt;
        text.remove_prefix(decoded->length);
        std::uint32_t code_point = decoded->code_point;
        // Written out, the two halves would merge into a real pair, and converting back would give
        // four bytes instead of these six.
        if (is_low_surrogate(code_point) && previous_was_lone_high) return std::nullopt;
        previous_was_lone_high = is_high_surrogate(code_point);
        if (code_point >= 0x10000) {
            // The remaining 20 bits split in two: 0x1F600 leaves 0xF600, giving 0xD83D and 0xDE00.
            code_point -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (code_point >> 10));
            out += static_cast<wchar_t>(0xDC00 + (code_point & 0x3FF));
        } else {
            out += static_cast<wchar_t>(code_point);
        }
    }
    return out;
}

}  // namespace qor::platform
