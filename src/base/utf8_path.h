// Paths from UTF-8 texts, alike on every platform: std::filesystem::path's constructor from
// a char string reads it in the system's narrow code page on Windows, not as UTF-8.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qor {

// The path whose text is the UTF-8 text given, taken verbatim: nothing is made absolute,
// normalised or checked.
inline std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace qor
