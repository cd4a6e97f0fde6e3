#include "common/owlery_home.h"

#include <optional>
#include <string>
#include <utility>

#include <qor/fatal_error.h>

#include "base/utf8.h"
#include "base/utf8_path.h"

namespace qor {
namespace {

constexpr std::string_view QOR_HOME_CREATE_FAILURE = "Failed to create QOR_HOME directory";
constexpr std::string_view DEFAULT_HOME_CREATE_FAILURE = "Failed to create qor home directory";
constexpr std::string_view WINDOWS_NO_HOME_BASE = "LOCALAPPDATA or USERPROFILE must be set on Windows";
constexpr std::string_view POSIX_NO_HOME_BASE = "XDG_DATA_HOME or HOME must be set";
constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

struct Sequence {
    std::size_t length;  // of the valid sequence, or of the ill-formed part one U+FFFD replaces
    bool valid;
};

// The UTF-8 sequence that starts text (not empty). An ill-formed one is cut after its longest
// prefix that could still have begun a valid sequence, at least one byte.
Sequence next_sequence(std::string_view text) noexcept {
    const Utf8Prefix strict = scan_utf8_sequence(text, /*allow_surrogates=*/false);
    if (strict.complete) return {strict.length, true};
    // A lone surrogate in the WTF-8 form that Windows values arrive in is one character.
    const Utf8Prefix generalized = scan_utf8_sequence(text, /*allow_surrogates=*/true);
    if (generalized.complete) return {generalized.length, false};
    return {strict.length, false};
}

// text with every ill-formed part replaced by U+FFFD.
std::string lossy_utf8(std::string_view text) {
    std::string result;
    while (!text.empty()) {
        const Sequence sequence = next_sequence(text);
        if (sequence.valid) result.append(text.substr(0, sequence.length));
        else result.append(REPLACEMENT_CHARACTER);
        text.remove_prefix(sequence.length);
    }
    return result;
}

// Why the last variable tried gave no home base: NotPresent, NotUnicode("value") or Empty.
std::string describe_unusable(const std::optional<platform::EnvValue>& value) {
    if (!value) return "NotPresent";
    if (!value->valid_unicode) {
        std::string shown;
        for (const char c : lossy_utf8(value->text)) {
            if (c == '"' || c == '\\') shown += '\\';
            shown += c;
        }
        return "NotUnicode(\"" + shown + "\")";
    }
    return "Empty";
}

// The value of name when it is set, valid Unicode and not empty.
std::optional<std::string> non_empty_unicode(const EnvLookup& lookup, const char* name) {
    std::optional<platform::EnvValue> value = lookup(name);
    if (!value || !value->valid_unicode || value->text.empty()) return std::nullopt;
    return std::move(value->text);
}

HomeCandidate default_home(std::filesystem::path path, std::string_view source) {
    return {std::move(path), DEFAULT_HOME_CREATE_FAILURE, source};
}

HomeCandidate windows_default_home(const EnvLookup& lookup) {
    if (auto local = non_empty_unicode(lookup, "LOCALAPPDATA"))
        return default_home(path_from_utf8(*local) / "qor", "LOCALAPPDATA");
    // An empty USERPROFILE still counts: the home is then relative to the current directory.
    const std::optional<platform::EnvValue> profile = lookup("USERPROFILE");
    if (profile && profile->valid_unicode)
        return default_home(path_from_utf8(profile->text) / "AppData" / "Local" / "qor", "USERPROFILE");
    throw FatalError(WINDOWS_NO_HOME_BASE, describe_unusable(profile));
}

HomeCandidate posix_default_home(const EnvLookup& lookup) {
    // The XDG base directory rules ignore a relative XDG_DATA_HOME.
    if (auto data = non_empty_unicode(lookup, "XDG_DATA_HOME")) {
        std::filesystem::path base = path_from_utf8(*data);
        if (base.is_absolute()) return default_home(base / "qor", "XDG_DATA_HOME");
    }
    const std::optional<platform::EnvValue> home = lookup("HOME");
    if (home && home->valid_unicode && !home->text.empty())
        return default_home(path_from_utf8(home->text) / ".local" / "share" / "qor", "HOME");
    throw FatalError(POSIX_NO_HOME_BASE, describe_unusable(home));
}

}  // namespace

HomeCandidate resolve_home(platform::HomeRules rules, const EnvLookup& lookup) {
    if (auto explicit_home = non_empty_unicode(lookup, "QOR_HOME"))
        return {path_from_utf8(*explicit_home), QOR_HOME_CREATE_FAILURE, "QOR_HOME"};
    switch (rules) {
        case platform::HomeRules::Windows: return windows_default_home(lookup);
        case platform::HomeRules::Posix: return posix_default_home(lookup);
    }
    return posix_default_home(lookup);
}

}  // namespace qor
