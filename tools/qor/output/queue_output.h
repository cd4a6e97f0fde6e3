// The human and JSON forms of the spool's queue commands: pending (with or without a lease),
// dead, depth, and the changes that say how many rows they changed (ack, defer, delete,
// revive). The JSON forms of messages are those of spool take (message_json), with the
// queue's state added where the command knows it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <qor/spool.h>

#include "output/json_output.h"

namespace qor::cli {

// message_json with "attempts", "not_before", "lease_until" and "dead_at" after it.
Json queued_json(const QueuedMessage& message);
Json queued_list_json(const std::vector<QueuedMessage>& messages);

// A table with the queue's columns, or "no messages" after the perch line when there is none.
void write_queued(std::ostream& out, const std::filesystem::path& perch, const std::vector<QueuedMessage>& messages,
                  std::string_view none);

// {"owl", "waiting", "leased", "deferred", "dead"}
Json depth_json(std::string_view owl_id, const SpoolDepth& depth);
void write_depth(std::ostream& out, std::string_view owl_id, const SpoolDepth& depth);

// {"owl", "ids", "changed"}: what a change was asked for and how many rows it changed.
Json changed_json(std::string_view owl_id, std::span<const std::int64_t> ids, std::uint64_t changed);
// "<verb> N message(s) of OWL".
void write_changed(std::ostream& out, std::string_view verb, std::string_view owl_id, std::uint64_t changed);

}  // namespace qor::cli
