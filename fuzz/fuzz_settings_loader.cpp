// Fuzzes the settings loader and saver with arbitrary bytes as the content of settings.json.
//
// For every input: loading never crashes or throws; saving the loaded record succeeds, leaves
// no file but settings.json in the home, and writes a file that loads to the same record; a
// second save reproduces that file byte for byte (the written form is a fixed point); the
// top-level members of an input that is a JSON object are kept in order with their values,
// and any other input is replaced by an object holding only "sync".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <qor/owlery.h>

#include "base/utf8.h"
#include "common/json_text.h"
#include "fuzz_support.h"

namespace {

using qor::fuzz::check;
using Json = nlohmann::ordered_json;

std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_whole(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    check(static_cast<bool>(out), "the input can be written as settings.json");
}

std::vector<std::string> home_entries(const std::filesystem::path& home) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(home)) names.push_back(entry.path().filename().string());
    return names;
}

// How deep the arrays and objects of a JSON text nest, counted on the text so that no
// recursion depends on the input; brackets inside strings do not count.
std::size_t nesting(std::string_view text) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// The input as the generic JSON object the loader is meant to see, or a discarded value when
// the loader must treat the file as "not an object": invalid UTF-8, a byte-order mark or a NUL
// byte (this JSON reader would skip the first and stop at the second, but neither belongs in
// a JSON text), not JSON, not an object, or nested deeper than the documented limit.
Json input_object(std::string_view text) {
    const Json discarded(Json::value_t::discarded);
    if (!qor::is_valid_utf8(text) || text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos)
        return discarded;
    if (nesting(text) > qor::MAX_JSON_NESTING) return discarded;
    Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return discarded;
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const qor::fuzz::FuzzHome home;
    const std::filesystem::path settings = home.path() / "settings.json";
    const std::string_view input = qor::fuzz::as_text(data, size);
    write_whole(settings, input);

    const qor::SyncSettings loaded = qor::load_sync_settings();
    check(!qor::save_sync_settings(loaded), "saving the loaded record succeeds");
    check(home_entries(home.path()) == std::vector<std::string>{"settings.json"},
          "a save leaves settings.json alone in the home");
    const std::string written = read_whole(settings);
    check(qor::load_sync_settings() == loaded, "the saved file loads to the record it was saved from");

    check(!qor::save_sync_settings(loaded), "saving again succeeds");
    check(read_whole(settings) == written, "saving the same record again reproduces the file byte for byte");

    const Json saved = Json::parse(written, nullptr, /*allow_exceptions=*/false);
    check(saved.is_object() && saved.contains("sync") && saved["sync"].is_object() && saved["sync"].size() == 10,
          "the saved file is an object whose sync member holds the ten members");
    check(!written.empty() && written.back() == '}', "no line break after the final brace");

    const Json before = input_object(input);
    if (before.is_discarded()) {
        check(saved.size() == 1, "a file that is not a JSON object is replaced by an object holding only sync");
        return 0;
    }
    // Every member of the input stands in the saved file at its place; a new sync comes last.
    check(saved.size() == before.size() + (before.contains("sync") ? 0 : 1), "no top-level member is lost or added");
    auto kept = saved.items().begin();
    for (const auto& [key, value] : before.items()) {
        check(kept.key() == key, "top-level members keep their order");
        if (key != "sync") {
            check(kept.value() == value, "a member kept from the file keeps its value");
        }
        ++kept;
    }
    if (!before.contains("sync")) check(kept.key() == "sync", "a new sync member is appended last");
    return 0;
}
