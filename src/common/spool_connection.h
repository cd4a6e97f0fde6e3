// A connection to one perch's spool that a running agent keeps open: its commits and reads
// skip the open sequence, and, more to the point, the senders' own open-write-close calls are
// never the last connection, so SQLite neither sets up nor tears down the -wal and -shm files
// for each of them. Each call is one transaction of its own, none is left open between calls,
// and one thread uses the connection at a time. A call that fails drops the connection, and the
// next opens it again; so does a spool file that is gone or another file at its name (removed
// or replaced by hand): a read then finds a missing spool empty, as spool_pending_at does, and
// a commit creates it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <qor/owlery.h>
#include <qor/perch_path.h>
#include <qor/spool.h>

#include "common/data_version_look.h"
#include "platform/platform.h"
#include "sqlite/sqlite.h"

namespace qor {

class KeptSpool {
public:
    KeptSpool(Home home, Perch perch) : home_(std::move(home)), perch_(std::move(perch)) {}

    // Opens the connection now, creating the spool when create is set; otherwise only when the
    // spool exists. The open's error; a connection already held stays.
    StoreResult<> hold(bool create);
    bool holding() const noexcept { return db_.has_value(); }
    // Closes the connection; the next call opens it again.
    void release() noexcept { drop(); }

    // spool_insert_at on the kept connection: the row's id, after the commit and the marker.
    StoreResult<std::int64_t> insert(std::string_view sender_id, std::string_view body);
    // The first waiting rows that skip does not name, among the first limit; stops once their
    // bodies reach body_budget bytes.
    StoreResult<std::vector<SpoolMessage>> pending(std::size_t limit, std::int64_t now, std::size_t body_budget,
                                                   const std::function<bool(std::int64_t id)>& skip);
    StoreResult<std::vector<SpoolMessage>> take(std::size_t limit, std::int64_t now);
    StoreResult<std::uint64_t> ack(std::span<const std::int64_t> ids, std::int64_t now);

    // Whether another connection may have committed to the spool since the last call that
    // answered (true the first time, after the connection was opened again, and on any
    // failure): SQLite's data_version, a look at the shared memory without reading a page. Lets
    // a periodic look skip the read while nothing changed.
    bool changed_since_last_look();

    const Perch& perch() const noexcept { return perch_; }

private:
    // The kept connection, opened as needed; nothing when the spool does not exist and create
    // is not set.
    StoreResult<sqlite3*> connection(bool create);
    // Passes result on, dropping the connection when it failed.
    template <class T>
    T checked(T result) {
        if (!result) drop();
        return result;
    }
    void drop() noexcept {
        version_look_.forget();
        db_.reset();
    }

    Home home_;
    Perch perch_;
    std::optional<SqliteConnection> db_;
    std::optional<platform::FileIdentity> held_;  // the file db_ was opened on
    DataVersionLook version_look_;                // on db_, gone before it
};

}  // namespace qor
