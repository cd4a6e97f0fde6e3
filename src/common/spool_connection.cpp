/*
 * Runs the spool operations on one connection kept between calls. Each call first goes through
 * connection(), which compares the file now at the spool's name with the one the connection was
 * opened on, and reopens as needed. The operation's result then passes through checked(), so a
 * failure leaves no connection behind. Only insert, and hold when told to, create a missing spool;
 * the others treat it as empty.
 */
#include "common/spool_connection.h"

#include <utility>

#include "common/spool_internal.h"
#include "platform/platform.h"

namespace qor {

StoreResult<sqlite3*> KeptSpool::connection(bool create) {
    // One look at the name per call: a spool removed or replaced meanwhile is not read or
    // written through a connection to a file nobody else can find.
    const std::optional<platform::FileIdentity> named = platform::file_identity(perch_.spool_file());
    // Two empty optionals compare equal, so without the first test a missing file would pass for
    // the held one whenever held_ is empty too.
    if (!named || named != held_) drop();
    if (!named) {
        // A null pointer here is a success, so callers must test for it separately from an error.
        if (!create) return static_cast<sqlite3*>(nullptr);
        home_.create_owlery();
    }
    // drop() leaves held_ set, so after a failed call the identities still match and only this
    // test brings the reopening.
    if (!db_) {
        StoreResult<SqliteConnection> opened = open_spool_for_agent(perch_.dir());
        if (!opened) return failure_of(std::move(opened));
        db_ = std::move(opened).value();
        // Read after the open, which made the file when it was missing.
        held_ = platform::file_identity(perch_.spool_file());
    }
    return db_->get();
}

bool KeptSpool::changed_since_last_look() {
    StoreResult<sqlite3*> db = connection(false);
    // While no spool exists, every call lands here and answers true.
    if (!db || db.value() == nullptr) {
        version_look_.forget();
        return true;
    }
    StoreResult<bool> changed = version_look_.changed(db.value());
    if (!changed) drop();
    return !changed || changed.value();
}

StoreResult<> KeptSpool::hold(bool create) {
    // Without create, a missing spool also succeeds; holding() tells whether a connection is
    // there.
    StoreResult<sqlite3*> db = connection(create);
    if (!db) return failure_of(std::move(db));
    return {};
}

StoreResult<std::int64_t> KeptSpool::insert(std::string_view sender_id, std::string_view body) {
    StoreResult<sqlite3*> db = connection(true);
    // A failed open needs no checked(): db_ is still empty then.
    if (!db) return failure_of(std::move(db));
    return checked(spool_insert_on(db.value(), perch_.dir(), sender_id, body));
}

StoreResult<std::vector<SpoolMessage>> KeptSpool::pending(std::size_t limit, std::int64_t now,
                                                          std::size_t body_budget,
                                                          const std::function<bool(std::int64_t id)>& skip) {
    StoreResult<sqlite3*> db = connection(false);
    if (!db) return failure_of(std::move(db));
    if (db.value() == nullptr) return std::vector<SpoolMessage>{};
    return checked(spool_pending_on(db.value(), limit, now, body_budget, skip));
}

StoreResult<std::vector<SpoolMessage>> KeptSpool::take(std::size_t limit, std::int64_t now) {
    StoreResult<sqlite3*> db = connection(false);
    if (!db) return failure_of(std::move(db));
    if (db.value() == nullptr) return std::vector<SpoolMessage>{};
    return checked(spool_take_on(db.value(), perch_.dir(), limit, now));
}

StoreResult<std::uint64_t> KeptSpool::ack(std::span<const std::int64_t> ids, std::int64_t now) {
    StoreResult<sqlite3*> db = connection(false);
    if (!db) return failure_of(std::move(db));
    if (db.value() == nullptr) return std::uint64_t{0};
    return checked(spool_ack_on(db.value(), perch_.dir(), ids, now));
}

}  // namespace qor
