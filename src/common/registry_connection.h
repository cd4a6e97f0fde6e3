// A connection to the registry that a running agent keeps open, for the same reason as its
// spool's (spool_connection.h): the senders' lookups are never the last connection, so each
// skips setting up and tearing down the -wal and -shm files. It only reads, one statement per
// call, never holding a transaction between calls; one thread uses it at a time. A failed read
// drops the connection and the next opens it again, and so does a registry file that is gone
// or replaced.
#pragma once

#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/data_version_look.h"
#include "platform/platform.h"
#include "sqlite/sqlite.h"

namespace qor {

class KeptRegistry {
public:
    explicit KeptRegistry(std::filesystem::path owlery_dir) : owlery_(std::move(owlery_dir)) {}

    // Opens the connection now when the registry exists; a connection already held stays.
    void hold();
    bool holding() const noexcept { return db_.has_value(); }

    // lookup_address on the kept connection: the address of owl_id's row as stored (valid
    // UTF-8 text), or nothing for no row, another value or a failure.
    std::optional<std::string> lookup_address(std::string_view owl_id);
    // Whether another connection may have committed to the registry since the last call that
    // answered (see KeptSpool::changed_since_last_look).
    bool changed_since_last_look();

private:
    void drop() noexcept {
        version_look_.forget();
        db_.reset();
    }

    std::filesystem::path owlery_;
    std::optional<SqliteConnection> db_;
    std::optional<platform::FileIdentity> held_;  // the file db_ was opened on
    DataVersionLook version_look_;                // on db_, gone before it
};

}  // namespace qor
