// Delivering one message to an agent: live over TCP when the registry gives a reachable
// loopback address, otherwise into the agent's spool.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <qor/store_error.h>

namespace qor {

inline constexpr std::chrono::seconds CONNECT_TIMEOUT{2};

// Which way a message went: for a sender, how it was delivered; for an agent's inbox, how it
// came.
enum class DeliveryRoute {
    Live,     // over the agent's live connection, as one frame; nothing was spooled
    Spooled,  // as a row of the agent's spool
};

// "live" or "spooled".
std::string_view to_string(DeliveryRoute route) noexcept;

// Why a message went the way it did: Live for a live delivery, else what kept it from going
// live, in the order the router finds out.
enum class DeliveryReason {
    Live,               // the whole frame was handed to the agent's connection (and, from a
                        // qor inbox, its receipt came: the message is committed to its spool)
    NotRegistered,      // the registry has no row for the id
    AddressUnparsable,  // the row's address is not an IP socket address: a host name, blanks,
                        // an empty text, or a value that is not UTF-8 text (a blob, NULL)
    NotLoopback,        // the row's address names another host; live sends stay on this machine
    ConnectRefused,     // the connection attempt failed: refused, unreachable, any other error
    ConnectTimeout,     // no connection within CONNECT_TIMEOUT
    SendFailed,         // connected, but the send failed (a reset, a closed connection)
    SendStalled,        // connected, but the agent stopped taking the frame within the write's
                        // time limits (it stopped reading, or read too slowly)
    NotSendableLive,    // the frame would be ambiguous (see the live framing); never connected
    RegistryError,      // the registry could not be opened or read: a file that is not a
                        // database, a table without the column, a lock held too long
    ReceiptMissing,     // a qor inbox took the frame but its receipt did not come within
                        // 5 s: the message is spooled too, and may reach the agent twice
    WrongAgent,         // the receipt came from the inbox of another agent (a port taken
                        // over): that agent has the message; it is spooled for this one
    TimeToLive,         // the message has a time to live, which only the spool keeps: never
                        // sent live, the registry not read
    ListenerNotOurs,    // the socket listening at the address is another user's (a port taken
                        // over after the agent died): it got nothing. The row goes when the
                        // agent's process is gone
};

// "live", "not_registered", "address_unparsable", "not_loopback", "connect_refused",
// "connect_timeout", "send_failed", "send_stalled", "not_sendable_live", "registry_error",
// "receipt_missing", "wrong_agent", "time_to_live" or "listener_not_ours".
std::string_view to_string(DeliveryReason reason) noexcept;

// How one delivery went.
struct DeliveryReport {
    DeliveryRoute route = DeliveryRoute::Spooled;
    DeliveryReason reason = DeliveryReason::NotRegistered;
    // A short text for a person, empty when there is nothing to add: the address as stored
    // for Live, AddressUnparsable (empty when the stored value is not UTF-8 text) and NotLoopback;
    // the system's error for the connection and send reasons; the StoreError's description
    // for RegistryError; why the frame is refused for NotSendableLive.
    std::string detail;
    // The agent's process is gone, so its row was removed: after a failed connection
    // (ConnectRefused, ConnectTimeout) or for an address of another host (NotLoopback), and
    // only while the row still held the address and pid that were read, so that a newer
    // registration of the id stays. Never true for any other reason.
    bool row_removed = false;
    // Whether the listener reached promised a receipt (a qor inbox's registration does; a
    // listener of any other program does not), and for Live whether it came.
    enum class Receipt { NotExpected, Received, Missing } receipt = Receipt::NotExpected;
    // The message's row in the agent's spool when known: the receipt's for Live.
    std::optional<std::int64_t> message_id;
    // The message may reach the agent twice: live (taken, not receipted) and from the spool.
    bool possible_duplicate = false;
};

// A message that was not delivered at all: the live route was not taken, and then the spool
// refused it.
struct DeliveryFailure {
    DeliveryReport live_attempt;  // why the live route was not taken (route Spooled)
    StoreError spool_error;       // why the spool refused it: an unsafe id, a spool that cannot
                                  // be created, opened or written

    // The spool's error, then why the message did not go live: one line.
    std::string describe() const;
};

// Delivers the message exactly as deliver_message does (one live attempt at most, the spool
// otherwise, the row of an unreachable or non-loopback agent whose process is gone removed,
// never a row rewritten since it was read) and says how it went and why. When the live route
// was not taken and the spool refused the message, returns a DeliveryFailure, with the live
// attempt's report beside the spool's error: the message was then not delivered at all.
// Registry and connection failures are absorbed as in deliver_message; they only turn a live
// delivery into a spooled one, and the report's reason says which. A live write that the
// agent stops taking (no byte for 5 s, or the frame not taken whole within 5 s plus a second
// per MiB) gives up, and the message is spooled; so is a message whose frame the agent would
// misread (a sender id holding a line feed, or an empty sender with a body that begins
// "__REPLY_TO__:"), without a connection and without reading the registry. Raises
// qor::FatalError when the home or owlery directory cannot be created, and, like every store
// call, when the library was built with its own SQLite but runs on an older one.
[[nodiscard]] Result<DeliveryReport, DeliveryFailure> deliver_message_reporting(std::string_view owl_id, std::string_view sender_id,
                                                                    std::string_view body);

// deliver_message_reporting for a message that expires ttl after it is sent: with a ttl of
// more than 0 the message goes straight to the spool of owl_id with ttl_seconds = ttl (the
// live frame has no place for it), and the report says Spooled for the reason TimeToLive;
// with 0 or less it is deliver_message_reporting. An agent never gets the message once
// created_at + ttl_seconds has passed. Raises qor::FatalError as deliver_message_reporting.
[[nodiscard]] Result<DeliveryReport, DeliveryFailure> deliver_message_with_ttl(std::string_view owl_id,
                                                                   std::string_view sender_id,
                                                                   std::string_view body, std::chrono::seconds ttl);

// Sends the message live or spools it; reports nothing. When the connection fails, or the
// address is not a loopback address, and the registered process is gone, the agent's registry
// row is removed while it still holds that address and pid. Raises qor::FatalError
// when the home or owlery directory cannot be created.
void deliver_message(std::string_view owl_id, std::string_view sender_id, std::string_view body);

// True when a process with this id is running.
bool is_process_alive(std::uint32_t pid);

}  // namespace qor
