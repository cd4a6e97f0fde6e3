// The rows qor prune has chosen to remove, held as compactly as their ids and pids allow, so
// that a prune of a million rows stays small in memory: each row is its id's length, its bytes
// and its pid, packed into one buffer, and whether the delete took it is one bit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor::cli {

class RemovalList {
public:
    void add(std::string_view id, std::int64_t pid);
    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }

    // Hands every row to visit(index, id, pid), in the order they were added.
    template <class Visit>
    void for_each(Visit&& visit) const {
        std::size_t at = 0;
        for (std::size_t index = 0; index < count_; ++index) {
            const std::uint64_t length = read_number(at);
            const std::string_view id(bytes_.data() + at, static_cast<std::size_t>(length));
            at += static_cast<std::size_t>(length);
            const std::int64_t pid = from_zigzag(read_number(at));
            visit(index, id, pid);
        }
    }

    void mark_removed(std::size_t index) { removed_[index] = true; }
    bool removed(std::size_t index) const { return removed_[index]; }
    bool any_removed() const noexcept;
    void clear_removed() { std::fill(removed_.begin(), removed_.end(), false); }

private:
    // Numbers as LEB128: seven bits a byte, low bits first; the pid zigzagged so that a
    // negative one stays short as well.
    void write_number(std::uint64_t value);
    std::uint64_t read_number(std::size_t& at) const;
    static std::uint64_t to_zigzag(std::int64_t value) noexcept;
    static std::int64_t from_zigzag(std::uint64_t value) noexcept;

    std::string bytes_;
    std::vector<bool> removed_;
    std::size_t count_ = 0;
};

}  // namespace qor::cli
