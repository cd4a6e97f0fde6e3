/*
 * Works out an owl id's kind and parent id from the text of the id alone, without touching the
 * disk or keeping state. Worker detection and the worker branch of the parent rule share one
 * search for the marker, so they agree on where the parent part ends.
 */
#include <qor/perch_path.h>

#include <algorithm>
#include <cstddef>

#include "base/ascii.h"


namespace qor {

namespace {

constexpr std::string_view VANTIL_SUFFIX = "-vantil";
constexpr std::string_view SPINE_SUFFIX = "-spine";
constexpr std::string_view TOUCH_SUFFIX = "-touch";
constexpr std::string_view WORKER_MARKER = "-w";

// An id consisting of the suffix alone has no parent part, so it does not count.
bool has_kind_suffix(std::string_view id, std::string_view suffix) noexcept {
    return id.size() > suffix.size() && id.ends_with(suffix);
}

// Where the worker marker starts when id has the worker shape; nothing otherwise.
std::optional<std::size_t> worker_marker_position(std::string_view id) noexcept {
    // The last marker counts, so a worker of a worker belongs to the nearer one: "a-w1-w2" gives
    // position 4 and thus parent "a-w1". "a-w1-web" is no worker, since "eb" follows its last
    // marker, and "-w1" is none because nothing precedes the marker.
    const std::size_t position = id.rfind(WORKER_MARKER);
    if (position == std::string_view::npos || position == 0) return std::nullopt;
    const std::string_view number = id.substr(position + WORKER_MARKER.size());
    if (number.empty() || !std::all_of(number.begin(), number.end(), is_ascii_digit)) return std::nullopt;
    return position;
}

}  // namespace

PerchKind infer_perch_kind(std::string_view owl_id) noexcept {
    // The order of these tests does not affect the result: a worker id ends in a digit and each
    // suffix ends in a letter.
    if (is_worker_id(owl_id)) return PerchKind::Worker;
    if (has_kind_suffix(owl_id, VANTIL_SUFFIX)) return PerchKind::Vantil;
    if (has_kind_suffix(owl_id, SPINE_SUFFIX)) return PerchKind::Spine;
    if (has_kind_suffix(owl_id, TOUCH_SUFFIX)) return PerchKind::Touch;
    return PerchKind::Self_;
}

bool is_worker_id(std::string_view owl_id) noexcept { return worker_marker_position(owl_id).has_value(); }

// These are exactly the kinds for which infer_parent_id can give a parent; keep the two in step
// when adding a kind.
bool kind_nests(PerchKind kind) noexcept { return kind == PerchKind::Vantil || kind == PerchKind::Worker; }

// The kind is taken as given and not inferred again, but the id must still have the matching
// shape: "barn-vantil" as Vantil gives "barn", while "barn" as Vantil or Worker gives nothing.
std::optional<std::string> infer_parent_id(std::string_view owl_id, PerchKind kind) {
    switch (kind) {
        case PerchKind::Vantil:
            if (!owl_id.ends_with(VANTIL_SUFFIX)) return std::nullopt;
            return std::string(owl_id.substr(0, owl_id.size() - VANTIL_SUFFIX.size()));
        case PerchKind::Worker:
            if (const auto position = worker_marker_position(owl_id)) return std::string(owl_id.substr(0, *position));
            return std::nullopt;
        case PerchKind::Self_:
        case PerchKind::Spine:
        case PerchKind::Touch: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace qor
