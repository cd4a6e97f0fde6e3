/*
 * Presents queued messages, spool depth and the result of queue changes, each as JSON and as text.
 * A message's JSON starts from message_json and gains the queue's state, so the list form is an
 * array of those same objects. Text for people goes through printable, while owl ids in JSON go
 * through put_text, which adds a base64 twin when the id is not valid UTF-8.
 */
#include "output/queue_output.h"

#include "base/time_text.h"
#include "output/json_text.h"
#include "output/spool_output.h"
#include "output/text_table.h"
#include "stores/store_reading.h"

namespace qor::cli {
namespace {

// A time of the queue's state, or "-" for 0, which means none.
std::string queue_time(std::int64_t seconds) { return seconds == 0 ? "-" : stored_time_text(seconds); }

}  // namespace

Json queued_json(const QueuedMessage& message) {
    Json row = message_json(message.message);
    // These four follow the message's own members because Json keeps insertion order. Times stay
    // plain numbers here, so a time that is not set remains 0 where the table shows a dash.
    row["attempts"] = message.attempts;
    row["not_before"] = message.not_before;
    row["lease_until"] = message.lease_until;
    row["dead_at"] = message.dead_at;
    return row;
}

Json queued_list_json(const std::vector<QueuedMessage>& messages) {
    // Starting from an array makes an empty list come out as [] and not as null.
    Json json = Json::array();
    for (const QueuedMessage& message : messages) json.push_back(queued_json(message));
    return json;
}

void write_queued(std::ostream& out, const std::filesystem::path& perch, const std::vector<QueuedMessage>& messages,
                  std::string_view none) {
    out << "perch " << printable(path_text(perch)) << '\n';
    if (messages.empty()) {
        // The caller words the empty case; the perch line above has already been written, and no
        // table heading follows.
        out << none << '\n';
        return;
    }
    TextTable table({{"ID", Align::Right},
                     {"FROM"},
                     {"CREATED"},
                     {"ATTEMPTS", Align::Right},
                     {"LEASED UNTIL"},
                     {"NOT BEFORE"},
                     {"DEAD SINCE"},
                     {"BODY"}});
    for (const QueuedMessage& queued : messages) {
        const qor::SpoolMessage& message = queued.message;
        // created_at is formatted directly, while the three queue times go through queue_time
        // because 0 means none for them.
        table.add_row({std::to_string(message.id), printable(message.from_id), stored_time_text(message.created_at),
                       std::to_string(queued.attempts), queue_time(queued.lease_until), queue_time(queued.not_before),
                       queue_time(queued.dead_at), printable(message.body)});
    }
    table.write(out);
}

Json depth_json(std::string_view owl_id, const SpoolDepth& depth) {
    Json json = Json::object();
    put_text(json, "owl", owl_id);
    json["waiting"] = depth.waiting;
    json["leased"] = depth.leased;
    json["deferred"] = depth.deferred;
    json["dead"] = depth.dead;
    return json;
}

void write_depth(std::ostream& out, std::string_view owl_id, const SpoolDepth& depth) {
    out << "spool of " << printable(owl_id) << ": " << depth.waiting << " waiting, " << depth.leased << " leased, "
        << depth.deferred << " deferred, " << depth.dead << " dead\n";
}

Json changed_json(std::string_view owl_id, std::span<const std::int64_t> ids, std::uint64_t changed) {
    Json json = Json::object();
    put_text(json, "owl", owl_id);
    // Created before the loop so that an empty span still yields an empty array; a member first
    // touched by push_back would be missing then.
    json["ids"] = Json::array();
    for (const std::int64_t id : ids) json["ids"].push_back(id);
    json["changed"] = changed;
    return json;
}

void write_changed(std::ostream& out, std::string_view verb, std::string_view owl_id, std::uint64_t changed) {
    // Only 1 takes the singular, so a change that matched nothing reads "0 messages".
    out << verb << ' ' << changed << (changed == 1 ? " message" : " messages") << " of " << printable(owl_id) << '\n';
}

}  // namespace qor::cli
