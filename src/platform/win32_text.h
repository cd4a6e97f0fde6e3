// Text across the Windows side's boundary: the library speaks UTF-8, Win32 UTF-16. Paths
// arrive as std::filesystem::path, whose native form is already UTF-16 here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qor::platform {

// True when text holds a NUL, which no Win32 string can carry.
inline bool contains_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// UTF-16 to UTF-8. A lone surrogate cannot be UTF-8; it is written in the three-byte form
// that WTF-8 uses, so the text stays lossless, and valid_unicode turns false.
std::string wtf8_from_wide(std::wstring_view wide, bool& valid_unicode);

// UTF-8 to UTF-16. Also takes the WTF-8 form of a lone surrogate (what wtf8_from_wide
// writes), so such a value can be put back exactly. Nothing for any other ill-formed input,
// including a surrogate pair spelled as two three-byte forms, which WTF-8 does not allow.
std::optional<std::wstring> wide_from_utf8(std::string_view text);

}  // namespace qor::platform
