// The agents' spools as the command line sees them: the rows of one spool, found through
// perch inference and handed over one at a time as they are read, and a count of every spool
// under the owlery. Nothing here creates a perch, a spool.db or a marker.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <qor/result.h>
#include <qor/store_error.h>

#include "stores/records.h"

namespace qor::cli {

// What visit_spool found in a perch.
enum class SpoolFound {
    Rows,             // the messages table was read, every row handed over (there may be none)
    NoSpoolFile,      // the perch holds no spool.db
    NoMessagesTable,  // spool.db holds no messages table
};

using SpoolVisitor = std::function<void(const SpoolMessage&)>;

// Hands every row of perch / "spool.db" to visit, oldest first, each as soon as it is read,
// so that memory stays flat however many rows there are. Columns the messages table lacks
// are nothing in every row. StoreError when spool.db is there but cannot be read, also after
// some rows were handed over.
StoreResult<SpoolFound> visit_spool(const std::filesystem::path& perch, const SpoolVisitor& visit);

// "cannot read FILE: " and why: the system's error for a file that cannot be looked at,
// SQLite's for one that cannot be read as a database.
std::string read_failure(const std::filesystem::path& file, const StoreError& error);

// Every perch under owlery that holds a spool.db or cannot be looked into: the flat ones,
// owlery / owl, and the nested ones, owlery / parent / "nested" / owl, in name order, each
// flat perch before its nested ones. A perch, or a nested directory, that cannot be listed
// and a spool.db that cannot be read are entries with their error. Fails, with the reason,
// only when owlery itself cannot be listed; REQUIRES: owlery is there.
Result<std::vector<PerchCount>, std::string> count_spools(const std::filesystem::path& owlery);

}  // namespace qor::cli
