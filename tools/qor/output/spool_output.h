// The human and JSON forms of the spool commands. spool list prints each row as it is read:
// fixed columns for people (fixed_columns.h), a streamed array for --json (json_stream.h),
// so that a spool of any size is listed in flat memory and its first rows show at once.
// spool take prints the messages the library handed out, whole; spool count a table of every
// perch.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <qor/spool.h>

#include "output/chunked_output.h"
#include "output/fixed_columns.h"
#include "output/listing_text.h"
#include "output/json_output.h"
#include "stores/records.h"

namespace qor::cli {

// How many characters of a body the spool list shows.
inline constexpr std::size_t BODY_PREVIEW_CHARS = 60;

// The human form of spool list: "perch PATH" and the column headers before the first row,
// or "perch PATH" and "no messages" at the end when there was none (nothing at all when the
// listing fails before its first row and finish is not called). A cell shows "-" for a column the spool
// lacks, NULL for a stored NULL, and a value of another type than its column's as SQL writes
// it ('5' for a text in ttl_seconds, x'00ff' for a blob body). The rows go out a chunk at a
// time (chunked_output.h), the first one at once.
class SpoolListPrinter {
public:
    SpoolListPrinter(std::ostream& out, std::filesystem::path perch);

    void add(const SpoolMessage& message);
    void finish();

private:
    ChunkedOutput out_;
    std::filesystem::path perch_;
    FixedColumns columns_;
    std::array<std::string, 7> cells_;  // the cells made for a row, kept so that rows reuse their buffers
    StoredTimeAppender times_;
    bool any_ = false;
};

// One row of spool list --json. Every member has one type or null: "id", "created_at",
// "ttl_seconds", "delivered", "deferred" integers, "from_id" and "body" strings, null where
// the spool has no such column or stores NULL. "raw" is null, or an object naming each
// column whose stored value is of another type than the column's (so null above) with that
// value as SQL writes it: {"ttl_seconds": "'5'", "body": "x'00ff'"}. A text that is not
// valid UTF-8 has its "_base64" twin beside it (json_text.h).
Json listed_message_json(const SpoolMessage& message);

// Appends listed_message_json(message) laid out as an element of the listing's array
// (json_stream.h's append_laid_out_element), written straight from the row when every value
// is missing, NULL or of its column's type and every text is UTF-8 (no "raw", no twins), the
// way nearly every stored row is.
void append_listed_message(std::string& out, const SpoolMessage& message);

// What spool take handed out, every body whole: they are no longer waiting, so this may be
// the only place they are seen. The values are what the columns mean, as the library reads
// them (0 for a column an older spool lacks), so the JSON form has no nulls and no "raw":
// [{"id", "from_id", "body", "created_at", "ttl_seconds", "delivered", "deferred"}, ...]
// (message_json is one element). A text that is not valid UTF-8 has its "_base64" twin
// beside it (json_text.h), here and in every form below.
Json message_json(const qor::SpoolMessage& message);
void write_taken(std::ostream& out, const std::filesystem::path& perch, const std::vector<qor::SpoolMessage>& taken);
Json taken_json(const std::vector<qor::SpoolMessage>& taken);

// The human form of spool count: a table of the perches, "-" where an entry that could not
// be read has no value (its error goes to standard error); "no spools" when there is none.
void write_counts(std::ostream& out, const std::filesystem::path& owlery, const std::vector<PerchCount>& counts);
// [{"owl", "perch", "messages", "undelivered", "marker", "error"}, ...]: "error" is null on
// an entry that was read, a string on one that was not, whose "messages", "undelivered" and
// (when the perch could not be listed) "marker" are then null.
Json counts_json(const std::vector<PerchCount>& counts);

}  // namespace qor::cli
