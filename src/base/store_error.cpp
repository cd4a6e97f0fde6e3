#include <qor/store_error.h>

#include <string_view>

#include "base/describe_error.h"

namespace qor {

namespace {

// Messages may carry agent ids and paths, which can hold line breaks or other control bytes;
// escaping them keeps the description on one readable line.
std::string one_line(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += HEX[byte >> 4];
            out += HEX[byte & 0x0f];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string StoreError::describe() const {
    switch (kind) {
        case Kind::Sqlite:
            return one_line("SQLite error " + std::to_string(sqlite_primary) + " (extended " +
                            std::to_string(sqlite_extended) + "): " + message);
        case Kind::Io: return one_line("I/O error: " + message + ": " + describe_error(cause));
        case Kind::UnusablePath: return one_line("Unusable database path: " + message);
        case Kind::UnsafeId: return one_line("Unsafe agent id: " + message);
    }
    return one_line(message);
}

}  // namespace qor
