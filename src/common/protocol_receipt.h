// The receipt on the live road, between a qor sender and a qor inbox: after a whole frame, the
// inbox answers on the same connection once the message is committed to the agent's spool,
// and the sender reports a live delivery only with that answer in hand. The frame itself is
// the one every sender writes; a peer that sends no receipt, or never reads one, works as
// before.
//
// A sender waits for a receipt only from the registration that promised one: the inbox writes
// its mark (pid, address and started of its registry row) into the agent's perch before it
// registers and removes it after it unregisters, so the mark names exactly the row it belongs
// to. A mark that does not match the row the sender read (a stale one, another program's
// listener at that address) promises nothing. Pure: no input or output.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qor {

// How long a sender that expects a receipt waits for it once its frame is written.
inline constexpr std::chrono::seconds RECEIPT_WAIT{5};

// What a receipt says: the row the message now is in the agent's spool, and whose spool.
struct LiveReceipt {
    std::int64_t row_id = 0;
    std::string owl_id;

    friend bool operator==(const LiveReceipt&, const LiveReceipt&) = default;
};

// The longest owl id a receipt names; the id rule keeps every id far below it.
inline constexpr std::size_t RECEIPT_MAX_ID_BYTES = 0xFFFF;

// The receipt's bytes: "QOR" and the version byte 1, the row id (8 bytes, big-endian), the
// owl id's length (2 bytes, big-endian) and the owl id. REQUIRES: owl_id is at most
// RECEIPT_MAX_ID_BYTES long.
std::string receipt_bytes(const LiveReceipt& receipt);

// How the bytes read so far stand: a whole receipt (and how many bytes it took), more needed
// (and at least how many bytes in all), or bytes that are no receipt.
struct ReceiptRead {
    enum class State { Whole, NeedMore, Bad };
    State state = State::NeedMore;
    std::size_t length = 0;
    LiveReceipt receipt;
};
ReceiptRead read_receipt(std::string_view bytes);

// The mark of one registration that gives receipts.
struct ListenerMark {
    std::uint32_t pid = 0;
    std::string address;
    std::string started;

    friend bool operator==(const ListenerMark&, const ListenerMark&) = default;
};

// The mark's text: "qor-listener 1", then "pid", "address" and "started" lines, each a name, a
// space and the value. Nothing when a value holds a line feed (it could not be read back).
std::optional<std::string> listener_mark_text(const ListenerMark& mark);
// The mark a text holds; nothing for any other text.
std::optional<ListenerMark> parse_listener_mark(std::string_view text);

}  // namespace qor
