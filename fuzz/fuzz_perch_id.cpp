// Fuzzes the inference of an agent's perch from its id, and the id safety check.
//
// For every input taken as an owl id: the kind agrees with a plain reading of the id-shape
// rules; a kind nests exactly when a parent comes back, and the parent is a leading part of
// the id (the id without "-vantil", or without "-w" and the digits); is_worker_id agrees with
// the Worker kind; is_perch_name refuses exactly the empty id, ".", "..", ids holding '/' or
// NUL, and ids longer than 255 bytes (the POSIX rule: the fuzzer runs on Linux); perch_dir_for
// refuses an id that fails the check or whose
// parent fails it; and an id that passes the check, with a parent that passes it too, gets a
// perch directly under the owlery (one component) or under its parent's "nested" directory
// (three components).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qor/owlery.h>
#include <qor/perch_path.h>

#include "common/owlery_places.h"
#include "fuzz_support.h"

namespace {

using qor::PerchKind;
using qor::fuzz::check;

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The parent's id when the id has the worker shape: the part before the last "-w", which must
// not start the id and must be followed by one or more ASCII digits.
std::optional<std::string_view> worker_parent(std::string_view id) {
    const std::size_t marker = id.rfind("-w");
    if (marker == std::string_view::npos || marker == 0 || !all_digits(id.substr(marker + 2))) return std::nullopt;
    return id.substr(0, marker);
}

bool has_suffix_beyond(std::string_view id, std::string_view suffix) {
    return id.size() > suffix.size() && id.ends_with(suffix);
}

PerchKind expected_kind(std::string_view id) {
    if (worker_parent(id)) return PerchKind::Worker;
    if (has_suffix_beyond(id, "-vantil")) return PerchKind::Vantil;
    if (has_suffix_beyond(id, "-spine")) return PerchKind::Spine;
    if (has_suffix_beyond(id, "-touch")) return PerchKind::Touch;
    return PerchKind::Self_;
}

bool expected_safe(std::string_view id) {
    return !id.empty() && id != "." && id != ".." && id.size() <= 255 &&
           id.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::vector<std::string> components_below(const std::filesystem::path& base, const std::filesystem::path& path) {
    std::vector<std::string> below;
    auto it = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++it) {
        check(it != path.end() && *it == *b, "the perch lies under the owlery");
    }
    for (; it != path.end(); ++it) below.push_back(it->string());
    return below;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const qor::fuzz::FuzzHome home;
    const std::string_view id = qor::fuzz::as_text(data, size);

    const PerchKind kind = qor::infer_perch_kind(id);
    check(kind == expected_kind(id), "the kind follows the id-shape rules");
    check(qor::is_worker_id(id) == (kind == PerchKind::Worker), "is_worker_id agrees with the Worker kind");
    check(qor::kind_nests(kind) == (kind == PerchKind::Vantil || kind == PerchKind::Worker),
          "only Vantil and Worker nest");

    const std::optional<std::string> parent = qor::infer_parent_id(id, kind);
    check(parent.has_value() == qor::kind_nests(kind), "a nesting kind always has a parent, another kind never");
    if (parent) {
        check(parent->size() < id.size() && id.starts_with(*parent), "the parent is a leading part of the id");
        const std::string_view rest = id.substr(parent->size());
        if (kind == PerchKind::Vantil) check(rest == "-vantil", "a Vantil's parent is its id without -vantil");
        if (kind == PerchKind::Worker)
            check(rest.starts_with("-w") && all_digits(rest.substr(2)),
                  "a Worker's parent is its id before -w<digits>");
    }
    // Inference of other kinds never invents a parent.
    for (PerchKind other : {PerchKind::Self_, PerchKind::Spine, PerchKind::Touch})
        check(!qor::infer_parent_id(id, other), "kinds that do not nest have no parent");

    const bool safe = qor::is_perch_name(id);
    check(safe == expected_safe(id), "the safety check refuses exactly the documented ids");
    const qor::PerchPathResult perch = qor::perch_dir_for(id);
    if (!safe || (parent && !qor::is_perch_name(*parent))) {
        check(!perch, "a perch path refuses an id or parent id that is not one safe component");
        return 0;
    }
    check(perch.has_value(), "a perch path takes an id whose parts are safe components");

    const std::filesystem::path owlery = qor::owlery_dir();
    const std::vector<std::string> below = components_below(owlery, perch.value());
    if (parent)
        check(below == std::vector<std::string>{*parent, "nested", std::string(id)},
              "a nested perch is owlery/parent/nested/id");
    else check(below == std::vector<std::string>{std::string(id)}, "a flat perch is owlery/id");
    return 0;
}
