// The agents' spools as the command line sees them: the rows of one spool, found through
// perch inference, and a count of every spool under the owlery. Nothing here creates a
// perch, a spool.db or a marker.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <qor/store_error.h>

#include "records.h"

namespace qor::cli {

// The perch of owl_id under owlery, flat or nested by the shape of the id, as spool_enqueue
// would choose it; creates nothing. REQUIRES: check_spool_id(owl_id) succeeded.
std::filesystem::path perch_under(const std::filesystem::path& owlery, std::string_view owl_id);

// Every row of perch / "spool.db", oldest first. No rows when the perch, its spool.db or the
// messages table is missing. A spool from before the delivered and deferred columns reads
// 0 for them, as the spool's own migration would give. StoreError when it cannot be read.
StoreResult<SpoolListing> list_spool(const std::filesystem::path& perch);

struct SpoolCounts {
    std::vector<PerchCount> perches;  // in name order, each flat perch before its nested ones
    // The perches whose spool.db, and the directories whose listing, could not be read.
    std::vector<std::pair<std::filesystem::path, StoreError>> failures;
};

// Every perch under owlery that holds a spool.db: the flat ones, owlery / owl, and the nested
// ones, owlery / parent / "nested" / owl. Nothing when the owlery is missing.
SpoolCounts count_spools(const std::filesystem::path& owlery);

}  // namespace qor::cli
