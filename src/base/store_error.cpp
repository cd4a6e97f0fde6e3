#include <qor/store_error.h>

#include <string_view>

#include "base/describe_error.h"
#include "base/printable_text.h"

namespace qor {

// Messages may carry agent ids, paths and SQLite's texts, which can hold line breaks, other
// controls or bytes that are not UTF-8; escaping them keeps the description on one line that a
// terminal shows as it is.
std::string StoreError::describe() const {
    switch (kind) {
        case Kind::Sqlite:
            return printable_text("SQLite error " + std::to_string(sqlite_primary) + " (extended " +
                                  std::to_string(sqlite_extended) + "): " + message);
        case Kind::Io: return printable_text("I/O error: " + message + ": " + describe_error(cause));
        case Kind::UnusablePath: return printable_text("Unusable database path: " + message);
        case Kind::UnsafeId: return printable_text("Unsafe agent id: " + message);
    }
    return printable_text(message);
}

}  // namespace qor
