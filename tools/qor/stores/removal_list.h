// The rows qor prune has chosen to remove, held as compactly as their ids and pids allow, so
// that a prune of a million rows stays small in memory. The rows come in id order, so each id
// is kept as the length of the start it shares with the id before it and the bytes after
// that; each row is those two lengths, those bytes and its pid, packed into blocks of BLOCK_BYTES that are filled one after the other and never
// moved (a buffer that doubled would hold its old and new copies at once), and whether the
// delete took it is one bit.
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
    static constexpr std::size_t BLOCK_BYTES = 64 * 1024;

    void add(std::string_view id, std::int64_t pid);
    std::size_t size() const noexcept { return removed_.size(); }
    bool empty() const noexcept { return removed_.empty(); }

    // Hands every row to visit(index, id, pid), in the order they were added.
    template <class Visit>
    void for_each(Visit&& visit) const {
        std::size_t index = 0;
        std::string id;
        for (const std::string& block : blocks_) {
            std::size_t at = 0;
            while (at < block.size()) {
                const auto shared = static_cast<std::size_t>(read_number(block, at));
                const auto rest = static_cast<std::size_t>(read_number(block, at));
                id.resize(std::min(shared, id.size()));
                id.append(block, at, rest);
                at += rest;
                const std::int64_t pid = from_zigzag(read_number(block, at));
                visit(index++, std::string_view(id), pid);
            }
        }
    }

    void mark_removed(std::size_t index) { removed_[index] = true; }
    bool removed(std::size_t index) const { return removed_[index]; }
    bool any_removed() const noexcept;
    void clear_removed() { std::fill(removed_.begin(), removed_.end(), false); }

private:
    // Numbers as LEB128: seven bits a byte, low bits first; the pid zigzagged so that a
    // negative one stays short as well.
    static void write_number(std::string& block, std::uint64_t value);
    static std::uint64_t read_number(const std::string& block, std::size_t& at);
    static std::uint64_t to_zigzag(std::int64_t value) noexcept;
    static std::int64_t from_zigzag(std::uint64_t value) noexcept;

    std::vector<std::string> blocks_;
    std::string last_id_;
    std::vector<bool> removed_;
};

}  // namespace qor::cli
