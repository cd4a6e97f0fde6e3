#include <qor/store_error.h>

#include <string_view>
#include <utility>

#include "base/describe_error.h"
#include "base/printable_text.h"

namespace qor {

StoreError StoreError::sqlite(int extended_code, std::string message) {
    StoreError error(Kind::Sqlite, std::move(message));
    error.sqlite_primary = extended_code & 0xff;
    error.sqlite_extended = extended_code;
    return error;
}

StoreError StoreError::io(std::string what, std::error_code cause) {
    StoreError error(Kind::Io, std::move(what));
    error.cause = cause;
    return error;
}

StoreError StoreError::unusable_path(std::string reason) { return StoreError(Kind::UnusablePath, std::move(reason)); }

StoreError StoreError::unsafe_id(std::string why) { return StoreError(Kind::UnsafeId, std::move(why)); }

StoreError StoreError::case_collision(std::string_view owl_id, std::string_view existing) {
    return StoreError(Kind::CaseCollision, "agent id \"" + std::string(owl_id) + "\" differs only in case from \"" +
                                               std::string(existing) +
                                               "\", whose perch is there already; this file system ignores case");
}

// Messages may carry agent ids, paths and SQLite's texts, which can hold line breaks, other
// controls or bytes that are not UTF-8; escaping them keeps the description on one line that a
// terminal shows as it is.
std::string StoreError::describe() const {
    switch (kind) {
        case Kind::Sqlite:
            // A cause is the file system's reason behind SQLite's failure to open a file.
            return printable_text("SQLite error " + std::to_string(sqlite_primary) + " (extended " +
                                  std::to_string(sqlite_extended) + "): " + message +
                                  (cause ? " (" + describe_error(cause) + ")" : std::string()));
        case Kind::Io: return printable_text("I/O error: " + message + ": " + describe_error(cause));
        case Kind::UnusablePath: return printable_text("Unusable database path: " + message);
        case Kind::UnsafeId: return printable_text("Unsafe agent id: " + message);
        case Kind::CaseCollision: return printable_text("Agent id refused (case_collision): " + message);
    }
    return printable_text(message);
}

}  // namespace qor
