// SQLite's data_version on a connection kept open, read through one statement prepared once,
// and whether it moved since the last look:
// a running agent looks every second, and parsing the pragma anew each time cost more than the
// look itself. The statement belongs to one connection and goes before it (forget()).
#pragma once

#include <cstdint>
#include <optional>

#include "sqlite/sqlite.h"

namespace qor {

class DataVersionLook {
public:
    // The connection's data_version now, read in a transaction that ends before this returns;
    // the failure otherwise, after which the next call prepares the statement again.
    StoreResult<std::int64_t> read(sqlite3* db) {
        if (!statement_) {
            StoreResult<SqliteStatement> prepared = SqliteStatement::prepare(db, "PRAGMA data_version");
            if (!prepared) return failure_of(std::move(prepared));
            statement_ = std::move(prepared).value();
        }
        StoreResult<Step> step = statement_->step();
        const std::int64_t version = step && step.value() == Step::Row ? statement_->column_int64(0) : 0;
        StoreResult<> reset = statement_->reset();
        if (!step || !reset) {
            statement_.reset();
            if (!step) return failure_of(std::move(step));
            return failure_of(std::move(reset));
        }
        return version;
    }
    // Whether another connection may have committed since the last call that answered: true
    // the first time and after forget(); the failure of read otherwise, after which the next
    // call answers true again.
    StoreResult<bool> changed(sqlite3* db) {
        StoreResult<std::int64_t> version = read(db);
        if (!version) {
            seen_.reset();
            return failure_of(std::move(version));
        }
        const bool changed = seen_ != version.value();
        seen_ = version.value();
        return changed;
    }
    // Finalizes the statement, as its connection is about to close, and forgets the version
    // seen on it.
    void forget() noexcept {
        statement_.reset();
        seen_.reset();
    }

private:
    std::optional<SqliteStatement> statement_;
    std::optional<std::int64_t> seen_;  // data_version at the last look
};

}  // namespace qor
