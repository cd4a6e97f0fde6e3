// Fuzzes the settings loader and saver with arbitrary bytes as the content of settings.json.
//
// For every input: loading never crashes or throws; saving the loaded record succeeds and
// writes a file that loads to the same record; a second save reproduces that file byte for
// byte (the written form is a fixed point). The oracle (json_oracle.h, written from RFC 8259
// and not from the library's reader) then judges: the saved file is JSON whose "sync" holds
// the ten members; every top-level member of an input that is a JSON object stands in it at
// its place with the same value, exactly (numbers by their decimal value, strings by their
// UTF-16 code units); and any other input is replaced by an object holding only "sync". The
// home then holds settings.json alone, and, for an input that is neither empty nor a JSON
// object, one copy of the input byte for byte, which the target removes before the next one.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <qor/owlery.h>

#include "fuzz_support.h"
#include "json_oracle.h"

namespace {

using qor::fuzz::check;
namespace oracle = qor::fuzz::oracle;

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
    for (const auto& entry : std::filesystem::directory_iterator(home))
        names.push_back(entry.path().filename().string());
    return names;
}

// Checks that the first save left settings.json and, when the input was neither empty nor a
// JSON object, one copy of it holding its bytes; removes that copy.
void check_and_remove_kept_copy(const std::filesystem::path& home, std::string_view input, bool copy_expected) {
    constexpr std::string_view COPY_PREFIX = "settings.json.unreadable-";
    std::vector<std::string> copies;
    bool settings_present = false;
    for (const std::string& name : home_entries(home)) {
        if (name == "settings.json") {
            settings_present = true;
        } else {
            check(name.starts_with(COPY_PREFIX), "a save leaves nothing in the home but settings.json and a copy");
            copies.push_back(name);
        }
    }
    check(settings_present, "the save leaves settings.json");
    check(copies.size() == (copy_expected ? 1u : 0u),
          "a save keeps one copy of a file that is neither empty nor a JSON object, and none of another");
    for (const std::string& copy : copies) {
        check(read_whole(home / copy) == input, "the copy holds the input byte for byte");
        std::error_code error;
        std::filesystem::remove(home / copy, error);
        check(!error, "the copy can be removed");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const qor::fuzz::FuzzHome home;
    static const std::string SYNC = oracle::key("sync");
    const std::filesystem::path settings = home.path() / "settings.json";
    const std::string_view input = qor::fuzz::as_text(data, size);
    write_whole(settings, input);

    const auto before = oracle::parse(input);
    const bool input_is_object = before && before->type == '{';

    const qor::SyncSettings loaded = qor::load_sync_settings();
    check(qor::save_sync_settings(loaded).has_value(), "saving the loaded record succeeds");
    check_and_remove_kept_copy(home.path(), input, !input.empty() && !input_is_object);
    const std::string written = read_whole(settings);
    check(qor::load_sync_settings() == loaded, "the saved file loads to the record it was saved from");

    check(qor::save_sync_settings(loaded).has_value(), "saving again succeeds");
    check(home_entries(home.path()) == std::vector<std::string>{"settings.json"},
          "a second save keeps no copy of the file the first one wrote");
    check(read_whole(settings) == written, "saving the same record again reproduces the file byte for byte");

    const auto saved = oracle::parse(written);
    check(saved && saved->type == '{', "the saved file is a JSON object");
    check(!written.empty() && written.back() == '}', "no line break after the final brace");
    std::size_t sync_count = 0;
    for (const oracle::Member& member : saved->members) {
        if (member.key != SYNC) continue;
        ++sync_count;
        check(member.type == '{' && member.size == 10, "the saved sync member is an object of the ten members");
    }
    check(sync_count == 1, "the saved file has one sync member");

    if (!input_is_object) {
        check(saved->members.size() == 1,
              "a file that is not a JSON object is replaced by an object holding only sync");
        return 0;
    }
    // Every member of the input stands in the saved file at its place with its value; a new
    // sync comes last.
    bool before_has_sync = false;
    for (const oracle::Member& member : before->members) before_has_sync = before_has_sync || member.key == SYNC;
    check(saved->members.size() == before->members.size() + (before_has_sync ? 0 : 1),
          "no top-level member is lost or added");
    for (std::size_t i = 0; i < before->members.size(); ++i) {
        check(saved->members[i].key == before->members[i].key, "top-level members keep their order");
        if (before->members[i].key != SYNC)
            check(saved->members[i].canonical == before->members[i].canonical,
                  "a member kept from the file keeps its value");
    }
    if (!before_has_sync) check(saved->members.back().key == SYNC, "a new sync member is appended last");
    return 0;
}
