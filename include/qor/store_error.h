// The error value of the two SQLite stores, the spool and the registry.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <qor/result.h>

namespace qor {

// Made only through the named constructors below, so that every error says its cause.
struct StoreError {
    enum class Kind {
        Sqlite,        // SQLite failed: primary and extended result code, and its message
        Io,            // a file-system step outside SQLite failed: what, and the cause
        UnusablePath,  // the database path cannot be handed to SQLite (not UTF-8, NUL)
        UnsafeId,      // an agent id that would not name one directory under the owlery
        CaseCollision,  // a file system that ignores case holds another agent's perch for the id
    };

    // SQLite's extended result code and its message.
    static StoreError sqlite(int extended_code, std::string message);
    // A file-system step: what failed (with its path) and the system's error.
    static StoreError io(std::string what, std::error_code cause);
    static StoreError unusable_path(std::string reason);
    // Why the id was refused (UnsafeAgentId::describe).
    static StoreError unsafe_id(std::string why);
    // owl_id's perch would be the one stored under the name existing, which differs from it
    // only in case: another agent's, on a file system that ignores case.
    static StoreError case_collision(std::string_view owl_id, std::string_view existing);

    Kind kind;
    int sqlite_primary = 0;
    int sqlite_extended = 0;
    std::string message;
    std::error_code cause;

    // One line for reports, naming the kind, the codes and the message.
    std::string describe() const;

private:
    StoreError(Kind error_kind, std::string text) noexcept : kind(error_kind), message(std::move(text)) {}
};

template <class T = void>
using StoreResult = Result<T, StoreError>;

}  // namespace qor
