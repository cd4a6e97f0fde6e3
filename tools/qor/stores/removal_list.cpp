#include "stores/removal_list.h"

#include <algorithm>

namespace qor::cli {

void RemovalList::add(std::string_view id, std::int64_t pid) {
    write_number(id.size());
    bytes_.append(id);
    write_number(to_zigzag(pid));
    removed_.push_back(false);
    ++count_;
}

bool RemovalList::any_removed() const noexcept {
    return std::find(removed_.begin(), removed_.end(), true) != removed_.end();
}

void RemovalList::write_number(std::uint64_t value) {
    while (value >= 0x80) {
        bytes_.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    bytes_.push_back(static_cast<char>(value));
}

std::uint64_t RemovalList::read_number(std::size_t& at) const {
    std::uint64_t value = 0;
    // Ten bytes carry 64 bits; the buffer holds only what write_number wrote.
    for (int shift = 0; shift < 64 && at < bytes_.size(); shift += 7) {
        const auto byte = static_cast<unsigned char>(bytes_[at++]);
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
