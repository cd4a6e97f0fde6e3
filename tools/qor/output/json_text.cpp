#include "output/json_text.h"

#include "base/utf8.h"

namespace qor::cli {

std::string hex_of_bytes(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        hex += DIGITS[byte >> 4];
        hex += DIGITS[byte & 0x0f];
    }
    return hex;
}

void put_text(Json& object, const std::string& name, std::string_view text) {
    object[name] = std::string(text);
    if (!is_valid_utf8(text)) object[name + std::string(BYTES_HEX_SUFFIX)] = hex_of_bytes(text);
}

}  // namespace qor::cli
