// The error value of the two SQLite stores, the spool and the registry.
#pragma once

#include <string>
#include <system_error>

#include <qor/result.h>

namespace qor {

struct StoreError {
    enum class Kind {
        Sqlite,        // SQLite failed: primary and extended result code, and its message
        Io,            // a file-system step outside SQLite failed: cause
        UnusablePath,  // the database path cannot be handed to SQLite (not UTF-8, NUL)
        UnsafeId,      // an agent id that would not name one directory under the owlery
    };

    Kind kind = Kind::Sqlite;
    int sqlite_primary = 0;
    int sqlite_extended = 0;
    std::string message;
    std::error_code cause;

    // One line for reports, naming the kind, the codes and the message.
    std::string describe() const;
};

template <class T = void>
using StoreResult = Result<T, StoreError>;

}  // namespace qor
