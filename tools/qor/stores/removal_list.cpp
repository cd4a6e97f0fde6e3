#include "stores/removal_list.h"

namespace qor::cli {

namespace {

// The most bytes a number takes as LEB128.
constexpr std::size_t NUMBER_BYTES = 10;

}  // namespace

void RemovalList::add(std::string_view id, std::int64_t pid) {
    const std::size_t shared = static_cast<std::size_t>(
        std::mismatch(id.begin(), id.end(), last_id_.begin(), last_id_.end()).first - id.begin());
    const std::string_view rest = id.substr(shared);
    const std::size_t most = rest.size() + 3 * NUMBER_BYTES;
    // A row never spans two blocks; one longer than a block gets a block of its own size.
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < most) {
        blocks_.emplace_back();
        blocks_.back().reserve(std::max(BLOCK_BYTES, most));
    }
    std::string& block = blocks_.back();
    write_number(block, shared);
    write_number(block, rest.size());
    block.append(rest);
    write_number(block, to_zigzag(pid));
    removed_.push_back(false);
    last_id_.assign(id);
}

bool RemovalList::any_removed() const noexcept {
    return std::find(removed_.begin(), removed_.end(), true) != removed_.end();
}

void RemovalList::write_number(std::string& block, std::uint64_t value) {
    while (value >= 0x80) {
        block.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    block.push_back(static_cast<char>(value));
}

std::uint64_t RemovalList::read_number(const std::string& block, std::size_t& at) {
    std::uint64_t value = 0;
    // Ten bytes carry 64 bits; the block holds only what write_number wrote.
    for (int shift = 0; shift < 64 && at < block.size(); shift += 7) {
        const auto byte = static_cast<unsigned char>(block[at++]);
        value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) break;
    }
    return value;
}

std::uint64_t RemovalList::to_zigzag(std::int64_t value) noexcept {
    return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}

std::int64_t RemovalList::from_zigzag(std::uint64_t value) noexcept {
    return static_cast<std::int64_t>(value >> 1) ^ -static_cast<std::int64_t>(value & 1);
}

}  // namespace qor::cli
