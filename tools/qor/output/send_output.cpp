/*
 * Tells a sender how a message travelled, as one line or as JSON, and notes directories that came
 * into being on the way. route_line describes a live delivery itself and leaves the reason for
 * spooling to reason_words; write_route adds the line feed. The creation notes compare two looks
 * at the disk, so the caller must take SendPlaces::existing before the send and pass it in
 * afterwards.
 */
#include "output/send_output.h"

#include <system_error>

#include "output/text_table.h"
#include "inspection/home_inspection.h"
#include "stores/store_reading.h"

namespace qor::cli {
namespace {

// Turns the reason into words for the parentheses of route_line. The detail is made printable
// once, up front, since it may be quoted in several of the cases.
std::string reason_words(const DeliveryReport& report) {
    const std::string detail = printable(report.detail);
    switch (report.reason) {
        case DeliveryReason::Live: return "live";
        case DeliveryReason::NotRegistered: return "not registered";
        // The emptiness test uses the raw detail, so an address with nothing to show gets its own
        // sentence instead of a pair of empty quotes.
        case DeliveryReason::AddressUnparsable:
            // Quoted: blanks around an address are a common reason why it does not parse.
            if (report.detail.empty()) return "the registered address is empty or not text";
            return "address \"" + detail + "\" is not an IP address and port";
        case DeliveryReason::NotLoopback: return "address " + detail + " is not a loopback address";
        case DeliveryReason::ConnectRefused: return "connection refused";
        case DeliveryReason::ConnectTimeout:
            return "no connection within " + std::to_string(CONNECT_TIMEOUT.count()) + " s";
        case DeliveryReason::SendFailed: return "live send failed: " + detail;
        case DeliveryReason::SendStalled: return "the agent stopped taking the message";
        case DeliveryReason::NotSendableLive: return "not sendable live: " + detail;
        case DeliveryReason::RegistryError: return "registry unreadable: " + detail;
        case DeliveryReason::ReceiptMissing:
            return "the agent's inbox took the message but sent no receipt; it may arrive twice";
        case DeliveryReason::WrongAgent: return "the inbox of " + detail + " answered at the agent's address";
        case DeliveryReason::TimeToLive: return "it has a time to live, which only the spool keeps";
        case DeliveryReason::ListenerNotOurs:
            return "the socket at the agent's address is not yours (" + detail + "); it was sent nothing";
    }
    // A reason outside the listed cases falls back to the bare detail.
    return detail;
}

// The overload taking an error code does not throw when the path cannot be examined; it answers
// false, so such a path counts as absent.
bool is_there(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(platform::long_path_form(path), error);
}

}  // namespace

std::string route_line(const DeliveryReport& report, std::string_view owl_id) {
    if (report.route == DeliveryRoute::Live) {
        std::string line = "live (sent to " + printable(owl_id) + " over its connection";
        // The number is added only when a receipt came back and an id is known, as in "live (sent
        // to owl over its connection; committed as #12)". Without both, the line claims just the
        // sending.
        if (report.receipt == DeliveryReport::Receipt::Received && report.message_id)
            line += "; committed as #" + std::to_string(*report.message_id);
        return line + ")";
    }
    std::string words = reason_words(report);
    // Only the spooled wording mentions a removed row; the live branch has returned by now.
    if (report.row_removed) words += "; process gone, row removed";
    return "spooled (" + words + ")";
}

void write_route(std::ostream& out, const DeliveryReport& report, std::string_view owl_id) {
    out << route_line(report, owl_id) << '\n';
}

Json route_json(const DeliveryReport& report) {
    Json json = Json::object();
    json["route"] = std::string(to_string(report.route));
    json["reason"] = std::string(to_string(report.reason));
    // Members without a value stay present as null, so a reader finds the same set of names in
    // each report.
    json["detail"] = report.detail.empty() ? Json(nullptr) : Json(report.detail);
    json["row_removed"] = report.row_removed;
    json["id"] = report.message_id ? Json(*report.message_id) : Json(nullptr);
    switch (report.receipt) {
        case DeliveryReport::Receipt::NotExpected: json["receipt"] = "not_expected"; break;
        case DeliveryReport::Receipt::Received: json["receipt"] = "received"; break;
        case DeliveryReport::Receipt::Missing: json["receipt"] = "missing"; break;
    }
    json["possible_duplicate"] = report.possible_duplicate;
    return json;
}

SendPlaces::Existing SendPlaces::existing() const { return Existing{is_there(home), is_there(perch)}; }

void write_creation_notes(std::ostream& err, const SendPlaces& places, SendPlaces::Existing before,
                          std::string_view owl_id) {
    // The second look, taken after the send. A note needs absent before and present now, so a
    // directory that already existed, or was never made, is passed over in silence.
    const SendPlaces::Existing now = places.existing();
    if (!before.home && now.home) err << "qor: note: created the home " << printable(path_text(places.home)) << '\n';
    if (!before.perch && now.perch) {
        err << "qor: note: created the perch " << printable(path_text(places.perch)) << ": nothing had reached "
            << printable(owl_id) << " before; check the id\n";
    }
}

}  // namespace qor::cli
