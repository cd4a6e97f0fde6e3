// The delivery router: one live attempt at most, the spool otherwise.
#include <qor/delivery.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <qor/owlery.h>
#include <qor/registry.h>
#include <qor/result.h>
#include <qor/spool.h>

#include "base/describe_error.h"
#include "base/printable_text.h"
#include "common/owlery_places.h"
#include "common/protocol.h"
#include "common/protocol_receipt.h"
#include "common/registry_internal.h"
#include "common/spool_internal.h"
#include "common/spool_repair_internal.h"
#include "delivery/socket_address.h"
#include "platform/platform.h"
#include "platform/socket_owner.h"

namespace qor {
namespace {

DeliveryReport spooled(DeliveryReason reason, std::string detail = {}) {
    DeliveryReport report;
    report.route = DeliveryRoute::Spooled;
    report.reason = reason;
    report.detail = std::move(detail);
    return report;
}

// Whether the listener at address answers frames with receipts, judged before connecting, so
// that the judgement is of the registration the frame goes to. True when the agent's perch
// holds the mark of exactly the registration the row shows. True as well when the mark is of
// a registration as new as the row's or newer, or the row went since it was read: an inbox
// writes its mark before its row and removes it after, so the agent is changing hands between
// qor inboxes (one killed, its successor starting, within the same second even), and a frame
// written to the old one could die with it; the receipt, or its absence, tells. A mark older
// than the row (a killed inbox's, whose row another program's listener has since replaced), a
// missing or unreadable one promises nothing, and the sender keeps to the plain sequence.
bool receipt_promised(const Result<Perch, StoreError>& perch, const std::string& address,
                      const std::optional<AgentRegistration>& row) {
    if (!perch) return false;
    auto file = platform::ReadableFile::open(perch->listener_mark_file());
    if (!file) return false;
    auto text = file->read_all();
    if (!text) return false;
    const std::optional<ListenerMark> mark = parse_listener_mark(text.value());
    if (!mark) return false;
    if (!row) return true;
    if (mark->address == address && row->pid == mark->pid && row->started == mark->started) return true;
    // Both times are the registry's RFC 3339 UTC text of whole seconds, which sorts as it reads.
    return mark->started >= row->started;
}

// Reads the inbox's receipt after the frame: the receipt, or nothing when none came whole
// within RECEIPT_WAIT (the inbox died after taking the frame, its spool is slow or broken,
// or it closed the connection without one).
std::optional<LiveReceipt> await_receipt(platform::TcpConnection& connection) {
    const auto deadline = platform::TcpConnection::Clock::now() + RECEIPT_WAIT;
    std::string bytes;
    char buffer[512];
    for (;;) {
        const ReceiptRead read = read_receipt(bytes);
        if (read.state == ReceiptRead::State::Whole) return read.receipt;
        if (read.state == ReceiptRead::State::Bad) return std::nullopt;
        const Result<std::size_t, std::error_code> got = connection.read_some(buffer, deadline);
        if (!got || got.value() == 0) return std::nullopt;
        bytes.append(buffer, got.value());
    }
}

// Why frame_is_unambiguous refuses the message, for the report.
std::string ambiguity_of(std::string_view sender_id) {
    if (sender_id.find('\n') != std::string_view::npos) return "the sender id holds a line feed";
    return "the body of a message without a sender begins with " + std::string(REPLY_TO_PREFIX);
}

// The row of an agent whose process is gone is stale, so it is removed; a missing or
// unreadable pid, or a living process, leaves it alone. The row is read twice (address, then
// pid) and the agent may register again at any moment, so the delete goes only while the row
// still holds the address and pid this delivery judged by: a row written since then belongs
// to a process that was never checked. True when the row went.
bool remove_row_if_gone(std::string_view owl_id, const std::filesystem::path& owlery, std::string_view address) {
    const auto pid = lookup_pid(owl_id, owlery);
    if (!pid || is_process_alive(*pid)) return false;
    // A failed delete only means that the next delivery checks again.
    const StoreResult<std::uint64_t> removed = remove_agent_if_unchanged(owl_id, owlery, *pid, address);
    return removed && removed.value() > 0;
}

// The live attempt: Live when the whole frame was handed to the agent's connection, else why
// the message must go to the spool. The connection is closed before this returns, on every
// path.
DeliveryReport deliver_live(std::string_view owl_id, std::string_view sender_id, std::string_view body,
                            const std::filesystem::path& owlery, const Result<Perch, StoreError>& perch) {
    // A frame the agent would read with another sender, or another body, than the message's
    // own never goes out; the spool keeps the two apart whatever they hold.
    if (!frame_is_unambiguous(sender_id, body))
        return spooled(DeliveryReason::NotSendableLive, ambiguity_of(sender_id));

    // The row's address and its registration on one connection; the mark is read after them,
    // so that it is the row's own or a newer one (an inbox writes its mark before its row).
    StoreResult<AgentRowForDelivery> row = lookup_for_delivery(owl_id, owlery);
    if (!row) return spooled(DeliveryReason::RegistryError, row.error().describe());
    if (!row.value().address) return spooled(DeliveryReason::NotRegistered);
    const std::optional<std::string> address_text = registry_address(*row.value().address);
    if (!address_text) return spooled(DeliveryReason::AddressUnparsable);

    const Result<platform::SocketAddress, LiveAddressProblem> address = parse_live_address(*address_text);
    // Live sends are meant for agents on this machine only; a row naming another host would
    // carry a private message off it, so nothing connects there. Its pid is still a process
    // of this machine's registry, though, and the row of one that is gone is pruned as after
    // a failed connection; otherwise such rows would stay for ever. A text that is no address
    // at all leaves the row alone.
    if (!address) {
        if (address.error() == LiveAddressProblem::Unparsable)
            return spooled(DeliveryReason::AddressUnparsable, *address_text);
        DeliveryReport report = spooled(DeliveryReason::NotLoopback, *address_text);
        report.row_removed = remove_row_if_gone(owl_id, owlery, *address_text);
        return report;
    }

    const bool receipt_expected = receipt_promised(perch, *address_text, row.value().registration);
    auto connection = platform::TcpConnection::connect(address.value(), CONNECT_TIMEOUT);
    if (!connection) {
        const DeliveryReason reason = connection.error() == std::errc::timed_out ? DeliveryReason::ConnectTimeout
                                                                                 : DeliveryReason::ConnectRefused;
        DeliveryReport report = spooled(reason, describe_error(connection.error()));
        report.row_removed = remove_row_if_gone(owl_id, owlery, *address_text);
        return report;
    }
    // Another user may have bound the port since the agent died, and would read the message. A
    // listener whose owner the system cannot name at all (Wine lists no process for listening
    // sockets) is sent to: refusing it would end live delivery wherever the look-up is missing.
    if (const platform::OwnerFinding owner = platform::SocketOwners().of_listener(connection.value());
        owner.owner == platform::SocketOwner::Foreign) {
        DeliveryReport report = spooled(DeliveryReason::ListenerNotOurs, owner.detail);
        report.row_removed = remove_row_if_gone(owl_id, owlery, *address_text);
        return report;
    }
    // A failed send leaves the registry alone: the agent was reachable a moment ago. A send
    // that stopped part way, because the agent stopped reading or read too slowly, leaves it
    // a cut-off frame and the end of the connection, which it drops: the spool has the message.
    const Result<void, std::error_code> sent = send_message(connection.value(), sender_id, body);
    if (!sent) {
        const DeliveryReason reason = sent.error() == std::errc::timed_out ? DeliveryReason::SendStalled
                                                                           : DeliveryReason::SendFailed;
        return spooled(reason, describe_error(sent.error()));
    }
    DeliveryReport report;
    report.route = DeliveryRoute::Live;
    report.reason = DeliveryReason::Live;
    report.detail = *address_text;
    if (!receipt_expected) return report;

    // Between qor and qor: live only with the receipt in hand.
    const std::optional<LiveReceipt> receipt = await_receipt(connection.value());
    if (!receipt) {
        DeliveryReport missing = spooled(DeliveryReason::ReceiptMissing, *address_text);
        missing.receipt = DeliveryReport::Receipt::Missing;
        missing.possible_duplicate = true;
        return missing;
    }
    if (receipt->owl_id != owl_id) {
        DeliveryReport wrong = spooled(DeliveryReason::WrongAgent, receipt->owl_id);
        wrong.receipt = DeliveryReport::Receipt::Received;
        return wrong;
    }
    report.receipt = DeliveryReport::Receipt::Received;
    report.message_id = receipt->row_id;
    return report;
}

}  // namespace

std::string_view to_string(DeliveryRoute route) noexcept {
    switch (route) {
        case DeliveryRoute::Live: return "live";
        case DeliveryRoute::Spooled: return "spooled";
    }
    return "spooled";
}

std::string_view to_string(DeliveryReason reason) noexcept {
    switch (reason) {
        case DeliveryReason::Live: return "live";
        case DeliveryReason::NotRegistered: return "not_registered";
        case DeliveryReason::AddressUnparsable: return "address_unparsable";
        case DeliveryReason::NotLoopback: return "not_loopback";
        case DeliveryReason::ConnectRefused: return "connect_refused";
        case DeliveryReason::ConnectTimeout: return "connect_timeout";
        case DeliveryReason::SendFailed: return "send_failed";
        case DeliveryReason::SendStalled: return "send_stalled";
        case DeliveryReason::NotSendableLive: return "not_sendable_live";
        case DeliveryReason::RegistryError: return "registry_error";
        case DeliveryReason::ReceiptMissing: return "receipt_missing";
        case DeliveryReason::WrongAgent: return "wrong_agent";
        case DeliveryReason::TimeToLive: return "time_to_live";
        case DeliveryReason::ListenerNotOurs: return "listener_not_ours";
    }
    return "registry_error";
}

std::string DeliveryFailure::describe() const {
    std::string text = spool_error.describe() + " (not sent live: " + std::string(to_string(live_attempt.reason));
    if (!live_attempt.detail.empty()) text += ", " + printable_text(live_attempt.detail);
    return text + ")";
}

Result<DeliveryReport, DeliveryFailure> deliver_message_reporting(std::string_view owl_id, std::string_view sender_id,
                                                                  std::string_view body) {
    const Home home = Home::resolve();
    home.create_owlery();
    Result<Perch, StoreError> perch = perch_or_refusal(home, owl_id, HomeChecks::PerchOnly);
    DeliveryReport report = deliver_live(owl_id, sender_id, body, home.owlery(), perch);
    if (report.route == DeliveryRoute::Live) return report;
    StoreResult<std::int64_t> queued = perch ? spool_enqueue_in(home, perch.value(), sender_id, body)
                                             : StoreResult<std::int64_t>(std::move(perch).error());
    if (!queued) {
        // A broken spool's error names the file and the way back.
        StoreError error = perch ? naming_broken_spool(std::move(queued).error(), perch.value().spool_file(), owl_id)
                                 : std::move(queued).error();
        return Failure{DeliveryFailure{std::move(report), std::move(error)}};
    }
    report.message_id = queued.value();
    return report;
}

Result<DeliveryReport, DeliveryFailure> deliver_message_with_ttl(std::string_view owl_id, std::string_view sender_id,
                                                                 std::string_view body, std::chrono::seconds ttl) {
    if (ttl <= std::chrono::seconds::zero()) return deliver_message_reporting(owl_id, sender_id, body);
    const Home home = Home::resolve();
    home.create_owlery();
    DeliveryReport report = spooled(DeliveryReason::TimeToLive);
    Result<Perch, StoreError> perch = perch_or_refusal(home, owl_id);
    StoreResult<std::int64_t> queued = perch ? spool_enqueue_in(home, perch.value(), sender_id, body, ttl.count())
                                             : StoreResult<std::int64_t>(std::move(perch).error());
    if (!queued) return Failure{DeliveryFailure{std::move(report), std::move(queued).error()}};
    report.message_id = queued.value();
    return report;
}

void deliver_message(std::string_view owl_id, std::string_view sender_id, std::string_view body) {
    ignore_result(deliver_message_reporting(owl_id, sender_id, body),
                  "the router reports nothing: a message the spool refuses is lost by design");
}

bool is_process_alive(std::uint32_t pid) { return platform::process_alive(pid); }

}  // namespace qor
