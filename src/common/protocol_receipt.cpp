/*
 * Converts receipts to and from a binary form, and listener marks to and from a strict text form.
 * The receipt reader keeps nothing between calls: it judges all the bytes gathered so far each
 * time and reports how many it needs in all. The mark parser accepts only the line order that the
 * mark writer produces.
 */
#include "common/protocol_receipt.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace qor {
namespace {

constexpr std::string_view RECEIPT_MAGIC{"QOR\x01", 4};
// 4 magic bytes, 8 of row id and 2 of id length make 14, so the id length sits at offsets 12 and
// 13 and the id starts at 14.
constexpr std::size_t RECEIPT_HEADER = RECEIPT_MAGIC.size() + 8 + 2;
constexpr std::string_view MARK_FIRST_LINE = "qor-listener 1";

// The value of the line "name value" at the start of text, and the rest after its line feed.
std::optional<std::string_view> take_line(std::string_view& text, std::string_view name) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, end);
    // The line is consumed even when its name then turns out wrong, so a caller must give up after
    // a failure and not try another name.
    text.remove_prefix(end + 1);
    if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ' ') return std::nullopt;
    return line.substr(name.size() + 1);
}

}  // namespace

std::string receipt_bytes(const LiveReceipt& receipt) {
    std::string bytes(RECEIPT_MAGIC);
    // Going through the unsigned type keeps the bit pattern of a negative row id: -1 is written as
    // eight 0xFF bytes, and read_receipt casts it back.
    const auto row = static_cast<std::uint64_t>(receipt.row_id);
    for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>((row >> shift) & 0xFF);
    // Only the low 16 bits of the length are written, while the whole id is appended; beyond
    // 0xFFFF the two would disagree, hence the limit on owl_id.
    const std::size_t length = receipt.owl_id.size();
    bytes += static_cast<char>((length >> 8) & 0xFF);
    bytes += static_cast<char>(length & 0xFF);
    return bytes + receipt.owl_id;
}

ReceiptRead read_receipt(std::string_view bytes) {
    ReceiptRead read;
    // Comparing only what has arrived refuses a wrong start early: "QO" still needs more, "QX" is
    // already bad, and empty input matches and asks for the header.
    const std::size_t magic_seen = std::min(bytes.size(), RECEIPT_MAGIC.size());
    if (bytes.substr(0, magic_seen) != RECEIPT_MAGIC.substr(0, magic_seen)) {
        read.state = ReceiptRead::State::Bad;
        return read;
    }
    if (bytes.size() < RECEIPT_HEADER) {
        read.length = RECEIPT_HEADER;
        return read;
    }
    std::uint64_t row = 0;
    // Without the unsigned cast, a byte above 0x7F could be sign-extended and overwrite the higher
    // bits of the row.
    for (std::size_t i = 0; i < 8; ++i) row = (row << 8) | static_cast<unsigned char>(bytes[RECEIPT_MAGIC.size() + i]);
    const std::size_t id_length = (static_cast<std::size_t>(static_cast<unsigned char>(bytes[12])) << 8) |
                                  static_cast<unsigned char>(bytes[13]);
    // The total is now exact: length bytes 0x01 0x02 mean an id of 258 bytes and a receipt of 272.
    // Bytes beyond that total are left alone, and the state stays NeedMore until it is reached.
    read.length = RECEIPT_HEADER + id_length;
    if (bytes.size() < read.length) return read;
    read.state = ReceiptRead::State::Whole;
    read.receipt = LiveReceipt{static_cast<std::int64_t>(row), std::string(bytes.substr(RECEIPT_HEADER, id_length))};
    return read;
}

std::optional<std::string> listener_mark_text(const ListenerMark& mark) {
    if (mark.address.find('\n') != std::string::npos || mark.started.find('\n') != std::string::npos)
        return std::nullopt;
    return std::string(MARK_FIRST_LINE) + "\npid " + std::to_string(mark.pid) + "\naddress " + mark.address +
           "\nstarted " + mark.started + "\n";
}

std::optional<ListenerMark> parse_listener_mark(std::string_view text) {
    if (!text.starts_with(MARK_FIRST_LINE) || text.size() <= MARK_FIRST_LINE.size() ||
        text[MARK_FIRST_LINE.size()] != '\n')
        return std::nullopt;
    text.remove_prefix(MARK_FIRST_LINE.size() + 1);
    // Each line is taken only if the one before it was found, so started being set proves that all
    // three are there in order.
    const auto pid_text = take_line(text, "pid");
    const auto address = pid_text ? take_line(text, "address") : std::nullopt;
    const auto started = address ? take_line(text, "started") : std::nullopt;
    if (!started || !text.empty()) return std::nullopt;
    ListenerMark mark;
    // The whole value must be a number that fits 32 bits: "12x" stops before its end, and
    // "4294967296" is reported as out of range.
    const auto [end, error] = std::from_chars(pid_text->data(), pid_text->data() + pid_text->size(), mark.pid);
    if (error != std::errc() || end != pid_text->data() + pid_text->size()) return std::nullopt;
    mark.address = std::string(*address);
    mark.started = std::string(*started);
    return mark;
}

}  // namespace qor
